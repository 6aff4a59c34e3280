// What a salvaging read could not carry: one record per lost page, row,
// long value or table. Readers that salvage append these instead of
// failing; the compaction writes them into the copy's MSysCompactError.
//
// `page`/`row`/`offset` locate the damage in the source: the page whose
// bytes could not be used, the row slot on it (kNoRow for the whole page
// or a table) and the byte offset within the page where the fault was
// seen. `table` is filled by whoever knows the table's name.
#ifndef HVQ_JET_LOSS_H_
#define HVQ_JET_LOSS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace hvq::jet {

enum class LossKind : uint8_t {
  kPage,        // a page of the table's map: every row on it
  kRow,         // one row
  kLongValue,   // one memo/OLE value (the row is kept, the value is NULL)
  kTable,       // a whole table (its definition cannot be read)
  kCatalogRow,  // a row of MSysObjects
  kDuplicate,   // a row that repeats a unique key of a row kept before it
};

std::string_view LossKindName(LossKind kind);

inline constexpr int32_t kNoRow = -1;

struct Loss {
  LossKind kind = LossKind::kPage;
  std::string table;
  uint32_t tdef_page = 0;
  uint32_t page = 0;
  int32_t row = kNoRow;
  uint32_t offset = 0;
  std::string what;

  // "table 'T' page 12 row 3 offset 0x1f0: <what>"
  std::string Describe() const;
};

// A loss built from the error that caused it: the error's page and offset
// when it has them, else `page`.
Loss LossFromStatus(LossKind kind, uint32_t tdef_page, uint32_t page,
                    int32_t row, const Status& cause);

using LossList = std::vector<Loss>;

}  // namespace hvq::jet

#endif  // HVQ_JET_LOSS_H_

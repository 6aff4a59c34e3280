// Compaction stage 2, Id remapping: catalog object Ids in rows and keys.
//
// A table's catalog Id is its definition page (low 24 bits; the high byte
// is kept), so a table whose definition moves gets a new Id. Columns
// known to hold object Ids (MSysObjects Id and ParentId, MSysACEs
// ObjectId, the navigation-pane tables' object Ids; Long Integer columns
// only, names compared case-insensitively) are rewritten row by row:
//   - an Id of a table goes to its new definition page;
//   - an Id no catalog object has (left behind by a deleted table) that
//     lies in the range of page numbers gets kDanglingIdBit, so that it
//     never comes to name whichever table now sits on that page;
//   - any other value is left alone.
// Dangling Ids are remembered as they are met, so key prefixes asked for
// later cover them too.
#ifndef HVQ_JET_COMPACT_COMPACT_IDS_H_
#define HVQ_JET_COMPACT_COMPACT_IDS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "jet/page/format.h"
#include "jet/record/catalog.h"
#include "jet/record/row.h"
#include "jet/record/table_def.h"
#include "platform/status.h"

namespace hvq::jet {

// Set in object Ids that name no object but lie in the range of page
// numbers (table Ids are definition pages), moving them above every page a
// file of the format's 2 GB limit can have (2^19 pages).
inline constexpr uint32_t kDanglingIdBit = 0x00800000;

// Whether `column` of table `table` is known to hold object Ids (names
// compared case-insensitively; the column's type is not looked at).
bool IsIdColumn(std::string_view table, std::string_view column);

class IdRemapper {
 public:
  // `page_map`: old definition page -> new, for every table of `catalog`
  // the copy holds (Ids of the others are dangling).
  IdRemapper(const std::vector<CatalogEntry>& catalog,
             const std::map<uint32_t, uint32_t>& page_map);

  // Positions in def.columns of the Id columns of table `table_name`.
  static std::vector<size_t> IdColumnPositions(std::string_view table_name,
                                               const TableDef& def);

  // Rewrites the Ids of `row` (cracked into `slices`) held in the columns
  // at `positions`; returns how many changed.
  uint32_t Remap(const std::vector<size_t>& positions,
                 const std::vector<ColumnSlice>& slices, MutableBytes row);

  // For an index whose first column holds Ids: the key bytes of each
  // changed Id (renumbered tables and dangling Ids met so far), old ->
  // new. Key bytes are held in strings.
  Result<std::map<std::string, std::string>> KeyPrefixes(
      const Format& format, const TableDef& def,
      const RealIndexDef& index) const;

 private:
  std::unordered_map<uint32_t, uint32_t> id_map_;  // old Id -> new Id
  std::unordered_set<uint32_t> object_ids_;        // every catalog Id
  std::map<uint32_t, uint32_t> dangling_;          // Ids of no object -> new
};

}  // namespace hvq::jet

#endif  // HVQ_JET_COMPACT_COMPACT_IDS_H_

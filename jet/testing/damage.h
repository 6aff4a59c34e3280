// Seeded damage for salvage tests: one fault of a named kind applied to a
// healthy database image, and the rows an ideal salvage keeps.
//
//   auto survey = SurveyImage(image);           // the healthy file's facts
//   auto c = MakeDamage(image, *survey, DamageKind::kZeroDataPage, seed);
//   // c->image is damaged; c->ideal lists, per user table (by the source
//   // tdef page), the rows not stored on the damaged bytes.
//
// The ideal is computed from the undamaged file alone: where each live row
// sits (its slot, its bytes, the pages of its memo/OLE values), which
// pages hold table definitions and catalog rows. A row is lost when its
// slot or bytes are on damaged bytes, or when the slot before it (whose
// offset bounds it) is; a memo/OLE value touching a damaged page reads as
// NULL in a row that is kept; a table whose definition is damaged is lost
// whole (one whose catalog row is damaged is not: its rows are intact); a
// row given the unique key of an earlier row is lost (the earlier kept).
#ifndef HVQ_JET_TESTING_DAMAGE_H_
#define HVQ_JET_TESTING_DAMAGE_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "jet/record/table_scan.h"
#include "jet/record/value.h"
#include "platform/status.h"

namespace hvq::jet::testing {

enum class DamageKind {
  kZeroDataPage,       // a data page of a user table set to zeros
  kGarbleDataPage,     // ... filled with seeded noise (type byte not "data")
  kForeignOwner,       // a data page's tdef pointer names another table
  kBadRowOffset,       // a live row's offset points into the page header
  kZeroLongValue,      // a memo/OLE (LVAL) page set to zeros
  kGarbleLongValue,    // ... filled with noise
  kLoopLongValue,      // a multi-row value's first row points at itself
  kZeroIndexPage,      // a user index's root page set to zeros
  kCutFile,            // the file cut at 90% of its size
  kBadCatalogRow,      // a user table's MSysObjects row: its offset garbled
  kZeroTableDef,       // a user table's definition page set to zeros
  kDuplicateKey,       // a row takes the unique Long key of an earlier row
  kBadCatalogSelfRow,  // MSysObjects' own catalog row: its offset garbled
  kNoMemoMap,          // a memo column's used-pages map pointer zeroed
  kZeroRowArea,        // a data page's rows zeroed (header and offsets kept)
};

std::string_view DamageKindName(DamageKind kind);
std::vector<DamageKind> AllDamageKinds();

// One live row of a user table in the healthy file.
struct SurveyRow {
  RowLocation loc;
  std::vector<std::string> values;  // per column: "N" null, "V<text>"
  // Per column: pages holding its memo/OLE value (empty if none).
  std::vector<std::vector<uint32_t>> lv_pages;
};

struct SurveyTable {
  std::string name;
  uint32_t tdef_page = 0;
  std::vector<uint32_t> tdef_pages;  // first and continuations
  RowLocation catalog_row;           // its MSysObjects row
  std::vector<uint32_t> data_pages;  // pages holding its live rows
  std::vector<uint32_t> index_roots;
  std::vector<SurveyRow> rows;
};

struct Survey {
  uint32_t page_size = 0;
  uint32_t page_count = 0;
  std::vector<SurveyTable> tables;  // user tables
  RowLocation catalog_self_row;     // MSysObjects' own catalog row
};

// Reads the healthy image (strictly) and records where everything is.
Result<Survey> SurveyImage(const std::vector<uint8_t>& image);

// The text of a row as SurveyRow::values joins it.
std::string RowText(const std::vector<std::string>& values);
// The same for decoded values.
std::string RowText(const std::vector<Value>& values);
// One value as SurveyRow::values holds it.
std::string ValueText(const Value& v);

struct DamageCase {
  DamageKind kind = DamageKind::kZeroDataPage;
  std::string what;  // e.g. "zeroed data page 12 of 'T1'"
  std::vector<uint8_t> image;
  // Source tdef page -> texts of the rows an ideal salvage keeps (with
  // damaged memo/OLE values as null). Tables lost whole are absent.
  std::map<uint32_t, std::multiset<std::string>> ideal;
  uint64_t original_rows = 0;
  uint64_t ideal_rows = 0;
  uint64_t ideal_nulled_values = 0;
};

// Applies one fault of `kind` chosen by `seed`. NotFound when the image
// has nothing of that kind to damage (no memo pages, no chains, ...).
Result<DamageCase> MakeDamage(const std::vector<uint8_t>& healthy,
                              const Survey& survey, DamageKind kind,
                              uint64_t seed);

}  // namespace hvq::jet::testing

#endif  // HVQ_JET_TESTING_DAMAGE_H_

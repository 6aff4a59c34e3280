// Compaction, what salvage adds to the copy: table definitions re-attached
// after catalog damage, the catalog rows that name tables the source's
// catalog no longer names, and the table MSysCompactError listing every
// loss.
//
// MSysCompactError (a system table, no indexes):
//   ErrorCode        Long    the kind of loss: 1 page, 2 row, 3 memo/OLE
//                            value, 4 table, 5 catalog row, 6 duplicate key
//   ErrorDescription Memo    what was lost, where (page, row, offset) and why
//   ErrorRecid       Binary  the source row pointer (u32 little-endian: page
//                            << 8 | row), NULL for a page or a table
//   ErrorTable       Text    the table that lost it
// Its definition has no source page: the layout knows it under
// kCompactErrorSourcePage, above every page a file can have.
#ifndef HVQ_JET_COMPACT_SALVAGE_H_
#define HVQ_JET_COMPACT_SALVAGE_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "jet/compact/compact_context.h"
#include "jet/compact/compact_layout.h"
#include "jet/record/catalog.h"
#include "jet/record/loss.h"
#include "jet/record/table_def.h"
#include "platform/status.h"

namespace hvq::jet {

inline constexpr uint32_t kCompactErrorSourcePage = 0x00FFFFFE;
inline constexpr char kCompactErrorTable[] = "MSysCompactError";
inline constexpr char kRecoveredPrefix[] = "Recovered_";

// First pages of table definitions that are neither in `known` (pages of
// definitions already taken) nor free in the global usage map, in page
// order; continuation pages of the definitions found are left out.
std::vector<uint32_t> FindOrphanDefinitions(CompactContext& ctx,
                                            const std::set<uint32_t>& known);

// The definition of MSysCompactError (new_first and pages unset).
Result<SourceTable> CompactErrorTable(const Format& format, uint16_t code_page);

// The stored row of one loss, under `def` (CompactErrorTable's).
Result<std::vector<uint8_t>> CompactErrorRow(const Format& format,
                                             const TableDef& def,
                                             uint16_t code_page,
                                             const Loss& loss);

// A catalog row (under the source's MSysObjects definition) naming a
// table: Id, ParentId, Name, Type 1, Flags; DateCreate and DateUpdate set
// to `date`; every other column NULL. Corruption when the definition
// (damaged) does not read the row back as written.
Result<std::vector<uint8_t>> CatalogTableRow(PageFile& file,
                                             const TableDef& catalog_def,
                                             uint16_t code_page,
                                             const CatalogEntry& entry,
                                             double date);

}  // namespace hvq::jet

#endif  // HVQ_JET_COMPACT_SALVAGE_H_

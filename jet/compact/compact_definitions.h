// Compaction stage 8, usage maps and definitions: the last pages of the
// copy.
//
// After each table's copy, the maps it needs are registered with the
// usage-map record set: the pages it owns, its data pages with room (a
// quarter page or more), per memo/OLE column entry the LVAL pages used
// and the last of them (as the page with room), and per real index the
// pages of its tree. Once every table is copied the records are placed
// (after all table pages) and each definition is written into the pages
// the layout reserved for it, patched:
//   row count            the live rows copied
//   AutoNumber seed      the largest live value (only where it differs)
//   usage-map pointers   where the records were placed: always for the
//                        pages a table owns, an index's pages and a
//                        memo/OLE column's used pages (a damaged source
//                        may have lost them); free-page maps only where
//                        the source had one
//   index roots          the fresh trees
//   related-table pages  of foreign keys, the related table's new page
// Everything else of the definition is the source's bytes.
//
// Errors: a patched field past the definition's end (Corruption at the
// source page); a definition that outgrew its reserved pages (Internal).
#ifndef HVQ_JET_COMPACT_COMPACT_DEFINITIONS_H_
#define HVQ_JET_COMPACT_COMPACT_DEFINITIONS_H_

#include <cstdint>
#include <map>
#include <vector>

#include "jet/compact/compact_context.h"
#include "jet/compact/compact_layout.h"
#include "jet/compact/compact_table_copier.h"
#include "jet/record/table_def.h"
#include "jet/record/usage_map_writer.h"
#include "platform/status.h"

namespace hvq::jet {

// Registers the usage maps of one copied table; fills out's handles.
Status RegisterUsageMaps(UsageMapRecordSet& records, const TableDef& def,
                         TableOutput* out);

// Writes the patched definition of `table`; `where` is where each usage-map
// record was placed, `page_map` old definition page -> new.
Status WriteDefinition(CompactContext& ctx, const SourceTable& table,
                       const TableOutput& out,
                       const std::vector<RowPointer>& where,
                       const std::map<uint32_t, uint32_t>& page_map);

}  // namespace hvq::jet

#endif  // HVQ_JET_COMPACT_COMPACT_DEFINITIONS_H_

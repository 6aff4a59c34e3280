// Compaction stage 6, carried keys: the entries of indexes whose keys
// could not be regenerated.
//
// Such an index gets the source's entries of the live rows, keys as
// stored, pointers moved to the rows' new places (the copier's old -> new
// row pointers). Entries of rows that are gone are dropped. Where the
// table's Ids were rewritten and the index is keyed on an Id column as
// its first column, each key starting with a changed Id gets the new Id's
// key bytes; an index with an Id column after other columns cannot be
// carried (NotSupported). The entries must name every live row once:
// a row listed twice, or (unless the index leaves out null keys) fewer
// entries than live rows, is Corruption. Counts indexes rebuilt and
// carried.
#ifndef HVQ_JET_COMPACT_COMPACT_CARRIED_KEYS_H_
#define HVQ_JET_COMPACT_COMPACT_CARRIED_KEYS_H_

#include <cstdint>

#include "jet/compact/compact_context.h"
#include "jet/compact/compact_ids.h"
#include "jet/compact/compact_index_plan.h"
#include "jet/compact/compact_layout.h"
#include "jet/compact/compact_table_copier.h"
#include "platform/status.h"

namespace hvq::jet {

// Refills the sorter of every plan of `table` that turned to carrying.
// `live_rows` rows were copied; `ids_changed` when any Id was rewritten.
Status CarryKeys(CompactContext& ctx, const SourceTable& table,
                 IndexPlans& plans, const IdRemapper& ids,
                 const RowMoves& moves, bool ids_changed, uint64_t live_rows);

}  // namespace hvq::jet

#endif  // HVQ_JET_COMPACT_COMPACT_CARRIED_KEYS_H_

// Compaction stage 6, the source's keys: the entries of indexes whose
// source is sound and of indexes whose keys could not be regenerated.
//
// An index planned to keep the source's keys (stage 3's `keep`) gets the
// source's entries of the live rows, keys as stored, pointers moved to the
// rows' new places (the copier's old -> new row pointers), if the source's
// index is sound: its tree walks without a problem and its entries are in
// strictly ascending order. Only indexes whose keys hold text are kept:
// their bytes under the collation are what the engine that wrote the file
// computes, and where our encoder differs from them, ours is the one in
// doubt; the keys are taken as stored. Entries of rows that are gone, of rows
// the index leaves out and second entries of a row are dropped; a covered row
// without an entry gets a regenerated key. A source index that is not sound
// gives every row a regenerated key. A key that must be regenerated and cannot
// be is Corruption.
//
// An index whose keys could not be regenerated gets the source's entries
// of the live rows the same way, without checks. Where the table's Ids
// were rewritten and the index is keyed on an Id column as its first
// column, each key starting with a changed Id gets the new Id's key bytes;
// an index with an Id column after other columns cannot be carried
// (NotSupported). The entries must name every live row once: a row listed
// twice, or (unless the index leaves out null keys) fewer entries than
// live rows, is Corruption.
//
// Each kept or carried index is walked once; its entries go, with their
// place in the walk, through a SpillSorter in order of the row they name
// and are merged with the row moves (compact_row_moves.h) in that order.
// So the first entry of a row in walk order is the one taken, and a row
// listed twice is reported at the repeat the walk meets first, as a lookup
// during the walk would do.
//
// The moves are sorted before the first walk, so that their sort memory is
// given back. Memory then: the sort budget of the walked entries
// (kWalkedEntrySortBudget, 4 MiB; beyond it they spill to a temporary
// file), the sorter's merge buffers (at most 4 MiB) and drain batches
// (512 KiB), and one 64 KiB buffer of row moves, besides the index's own entry
// sorter; nothing per row.
//
// Counts indexes kept, rebuilt and carried, and keys regenerated in kept
// indexes.
#ifndef HVQ_JET_COMPACT_COMPACT_CARRIED_KEYS_H_
#define HVQ_JET_COMPACT_COMPACT_CARRIED_KEYS_H_

#include <cstdint>

#include "jet/compact/compact_context.h"
#include "jet/compact/compact_ids.h"
#include "jet/compact/compact_index_plan.h"
#include "jet/compact/compact_layout.h"
#include "jet/compact/compact_row_moves.h"
#include "jet/compact/compact_table_copier.h"
#include "platform/status.h"

namespace hvq::jet {

// Fills the sorter of every plan of `table` that keeps the source's keys
// and refills that of every plan that turned to carrying.
// `live_rows` rows were copied; `ids_changed` when any Id was rewritten.
Status CarryKeys(CompactContext& ctx, const SourceTable& table,
                 IndexPlans& plans, const IdRemapper& ids, RowMoves moves,
                 bool ids_changed, uint64_t live_rows);

}  // namespace hvq::jet

#endif  // HVQ_JET_COMPACT_COMPACT_CARRIED_KEYS_H_

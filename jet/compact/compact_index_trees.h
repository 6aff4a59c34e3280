// Compaction stage 7, index trees: each index of a table written as a
// fresh tree from its sorted entries.
//
// Trees follow the table's data and LVAL pages, one index after another
// in the order of the definition's real indexes; each tree's pages are
// taken from the context as the writer fills them. The root and every
// page of each tree are recorded in the table's output; each sorter is
// drained and released.
#ifndef HVQ_JET_COMPACT_COMPACT_INDEX_TREES_H_
#define HVQ_JET_COMPACT_COMPACT_INDEX_TREES_H_

#include "jet/compact/compact_context.h"
#include "jet/compact/compact_index_plan.h"
#include "jet/compact/compact_layout.h"
#include "jet/compact/compact_table_copier.h"
#include "platform/status.h"

namespace hvq::jet {

Status WriteIndexTrees(CompactContext& ctx, const SourceTable& table,
                       IndexPlans& plans, TableOutput* out);

}  // namespace hvq::jet

#endif  // HVQ_JET_COMPACT_COMPACT_INDEX_TREES_H_

// Compaction stage 4, row order: the order a table's rows are written in.
//
// A table with a primary key is written in key order when that order can
// be trusted, else in scan order (page by page, slot by slot):
//   1. preferably by the key regenerated from each row's values (Ids
//      already remapped), so the order holds whatever state the source's
//      index is in; rows the index leaves out sort first;
//   2. else by walking the source's key index, if that walk yields every
//      live row exactly once (a damaged index only costs the order);
//   3. else in scan order.
// Rows are handed on at the slot that lists them, resolved to the stored
// bytes (overflow rows followed). A salvaging copy in regenerated-key
// order drops rows that repeat a unique key (the first in storage order is
// kept) and records them.
//
// A table whose rows are stored in key order is not sorted here: the
// compactor first copies it in scan order and keeps that copy when the
// regenerated keys prove it to be this order (see compactor.cc).
//
// Memory: the regenerated order sorts one entry per live row within the
// index sort budget (spilling beyond it); checking the source's walk
// takes a bit per possible row slot of the source (256 per page).
#ifndef HVQ_JET_COMPACT_COMPACT_ROW_ORDER_H_
#define HVQ_JET_COMPACT_COMPACT_ROW_ORDER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "jet/compact/compact_context.h"
#include "jet/compact/compact_ids.h"
#include "jet/compact/compact_index_plan.h"
#include "jet/index/streaming_index_writer.h"
#include "jet/record/table_def.h"
#include "jet/record/table_scan.h"
#include "platform/status.h"

namespace hvq::jet {

enum class RowOrderKind { kScan, kRegeneratedKey, kSourceIndex };

struct RowOrder {
  RowOrderKind kind = RowOrderKind::kScan;
  // The key is unique: when salvaging, a row whose regenerated key repeats
  // the one before it is dropped (the first kept) and recorded.
  bool unique_key = false;
  std::unique_ptr<IndexEntrySorter> key_order;  // kRegeneratedKey
  uint32_t index_root = 0;                      // kSourceIndex
};

// Takes one row: where the source lists it and its stored bytes.
using RowSink = std::function<Status(const RowLocation&, Bytes)>;

// Chooses the order of `def`'s rows; `pk` is its primary-key plan (null
// without one). Remaps Ids (through `ids`) in the rows it reads for keys.
Result<RowOrder> ChooseRowOrder(CompactContext& ctx, const TableDef& def,
                                const IndexBuild* pk,
                                const std::vector<size_t>& id_positions,
                                IdRemapper& ids);

// Hands every live row of `def` to `sink` in `order` (consumed).
Status VisitRowsInOrder(CompactContext& ctx, const TableDef& def,
                        RowOrder& order, const RowSink& sink);

}  // namespace hvq::jet

#endif  // HVQ_JET_COMPACT_COMPACT_ROW_ORDER_H_

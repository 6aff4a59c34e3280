// Index trees of the compaction; see compact_index_trees.h.
#include "jet/compact/compact_index_trees.h"

#include "jet/index/streaming_index_writer.h"

namespace hvq::jet {

Status WriteIndexTrees(CompactContext& ctx, const SourceTable& table,
                       IndexPlans& plans, TableOutput* out) {
  for (IndexBuild& b : plans.builds) {
    // A tree written ahead during the copy is only placed and finished here; its sorter must be
    // empty, or the entries would be split over two trees.
    if (b.written_ahead != nullptr) {
      if (b.sorter != nullptr && b.sorter->size() != 0) {
        return Status::Internal("index entries both written ahead and sorted");
      }
      StreamingIndexWriter& ahead = *b.written_ahead;
      HVQ_RETURN_IF_ERROR(ahead.Place(ctx.allocator(), ctx.sink()));
      HVQ_ASSIGN_OR_RETURN(uint32_t root, ahead.Finish());
      out->index_roots.push_back(root);
      out->index_pages.push_back(ahead.pages());
      b.written_ahead.reset();
      b.sorter.reset();
      continue;
    }
    // Otherwise a fresh writer drains the sorter's sorted entries; roots and page lists are pushed
    // in plan order, so out's vectors follow the definition's real indexes.
    StreamingIndexWriter writer(ctx.format(), table.new_first, ctx.allocator(),
                                ctx.sink());
    HVQ_RETURN_IF_ERROR(b.sorter->DrainInto(writer));
    HVQ_ASSIGN_OR_RETURN(uint32_t root, writer.Finish());
    out->index_roots.push_back(root);
    out->index_pages.push_back(writer.pages());
    b.sorter.reset();
  }
  return Status::Ok();
}

}  // namespace hvq::jet

// Page hand-out, page output and progress of one compaction; see
// compact_context.h.
#include "jet/compact/compact_context.h"

namespace hvq::jet {

Status CompactContext::Sink(uint32_t page, Bytes bytes) {
  return out_.WritePage(page, bytes);
}

void CompactContext::RecordLosses(const LossList& losses) {
  for (const Loss& l : losses) RecordLoss(l);
}

// A loss without a table name takes the table being copied. The name is not part of the dedup key,
// so the same kind, definition page, page, row and text is recorded once, even when met under a
// second name or by a later pass.
void CompactContext::RecordLoss(Loss loss) {
  if (loss.table.empty()) loss.table = current_table_;
  auto key = std::make_tuple(loss.kind, loss.tdef_page, loss.page, loss.row,
                             loss.what);
  if (!seen_.insert(std::move(key)).second) return;
  losses_.push_back(std::move(loss));
}

// The mark holds a full copy of the seen set, so taking one costs in proportion to the losses
// recorded so far.
CompactContext::Mark CompactContext::MarkProgress() const {
  return Mark{pages_.end(), stats_, losses_.size(), seen_};
}

// Restoring `seen_` together with truncating `losses_` lets a loss first met after the mark be
// recorded again on a rerun.
Status CompactContext::Rewind(const Mark& mark) {
  pages_.Rewind(mark.next_page);
  HVQ_RETURN_IF_ERROR(out_.Forget(mark.next_page));
  stats_ = mark.stats;
  losses_.resize(mark.losses);
  seen_ = mark.seen;
  return Status::Ok();
}

void CompactContext::ReportProgress(uint32_t table) const {
  if (options_.progress) {
    options_.progress({table, table_count_, stats_.rows});
  }
}

}  // namespace hvq::jet

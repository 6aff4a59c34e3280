// Page hand-out, page output and progress of one compaction; see
// compact_context.h.
#include "jet/compact/compact_context.h"

#include "jet/index/index_page.h"

namespace hvq::jet {

Result<uint32_t> CompactContext::Allocate() {
  if (next_page_ >= kIndexMaxDataPage) {
    return Status::NotSupported("the copy would exceed the page limit");
  }
  return next_page_++;
}

Status CompactContext::Sink(uint32_t page, Bytes bytes) {
  return out_.WritePage(page, bytes);
}

void CompactContext::ReportProgress(uint32_t table) const {
  if (options_.progress) {
    options_.progress({table, table_count_, stats_.rows});
  }
}

}  // namespace hvq::jet

// Index building in bounded memory, for indexes too large to sort and pack
// in memory (reusable by the builder and the compactor).
//
// IndexEntrySorter takes leaf entries in any order and gives them back in
// ascending order (by key, data page, row: the order of
// CompareIndexEntries). Entries are kept as packed records
//   u16 key length | key | u24 data page (big-endian) | u8 row
// so that comparing records bytewise after the length is the entry order.
// The budget is split in two halves: when the records of one half exceed
// it, a worker thread sorts them and spills them as a run to an unlinked
// temporary file while the other half fills; Drain merges the runs.
// Entries that arrive in ascending order (an index on a key the rows are
// already ordered by) are never sorted: their runs follow each other in
// the file and are read back in one sequential pass. Spilled runs are
// read back (merged or in one pass) on a worker thread that hands the
// records over in batches, so the caller's `emit` runs beside the merge.
// Memory: the budget, plus 64 KiB a run and kDrainBatches x
// kDrainBatchBytes while draining.
//
// StreamingIndexWriter packs ascending leaf entries into leaf pages as they
// arrive (each page is written at once, chained by prev/next), keeps one
// summary entry per leaf, and at Finish() builds the intermediate levels
// from those summaries: every intermediate page stores an entry per child
// except its last, which is the page's tail. Pages are encoded by
// BuildIndexPage (jet/index/index_page.h).
#ifndef HVQ_JET_INDEX_STREAMING_INDEX_WRITER_H_
#define HVQ_JET_INDEX_STREAMING_INDEX_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "jet/index/index_page.h"
#include "jet/page/byte_order.h"
#include "jet/page/format.h"
#include "jet/page/page_allocator.h"
#include "platform/status.h"

namespace hvq::jet {

// Memory for the entries of one index before they spill to disk.
inline constexpr size_t kIndexSortBudget = 8u << 20;

class IndexEntrySorter {
 public:
  explicit IndexEntrySorter(size_t memory_budget = kIndexSortBudget);
  ~IndexEntrySorter();
  IndexEntrySorter(const IndexEntrySorter&) = delete;
  IndexEntrySorter& operator=(const IndexEntrySorter&) = delete;

  Status Add(Bytes key, uint32_t data_page, uint8_t data_row);
  // Calls `emit` with every entry in ascending order, then empties the
  // sorter. Equal entries are all emitted.
  Status Drain(const std::function<Status(const IndexEntry&)>& emit);
  uint64_t size() const { return count_; }
  // True while every entry so far came in ascending order (or repeated
  // the one before it).
  bool in_order() const { return in_order_; }

 private:
  static constexpr size_t kDrainBatches = 4;
  static constexpr size_t kDrainBatchBytes = 128u << 10;

  // Records of one half of the budget.
  struct Batch {
    std::vector<uint8_t> arena;
    std::vector<uint32_t> offsets;
    void Clear() {
      arena.clear();
      offsets.clear();
    }
  };

  // Hands the filling batch to the worker (sorted there unless in order).
  Status SpillRun();
  // Sorts `spilling_` (unless `sorted`) and appends it as a run.
  Status WriteRun(bool sorted);
  // WriteRun on the worker, its result (or a failed allocation) kept in
  // worker_status_.
  void SpillOnWorker(bool sorted);
  // Waits for the worker; its error, if any.
  Status JoinWorker();
  // Reads the spilled runs back in entry order, each record to `take`.
  Status ReadRuns(const std::function<Status(const uint8_t*)>& take);
  // ReadRuns on a worker, `emit` called here with each entry.
  Status DrainRuns(const std::function<Status(const IndexEntry&)>& emit);

  size_t half_budget_;
  Batch filling_;
  Batch spilling_;  // owned by the worker while it runs
  std::thread worker_;
  Status worker_status_;
  std::FILE* spill_ = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> runs_;  // file offset, bytes
  uint64_t spill_end_ = 0;
  uint64_t count_ = 0;
  bool in_order_ = true;
  std::vector<uint8_t> last_;  // body of the last record added
};

class StreamingIndexWriter {
 public:
  StreamingIndexWriter(const Format& format, uint32_t tdef_page,
                       PageAllocator allocate, PageSink sink);

  // Adds the next leaf entry; entries must be strictly ascending.
  Status Add(const IndexEntry& entry);
  // Writes the remaining pages; returns the root page.
  Result<uint32_t> Finish();
  // Every page written, in writing order.
  const std::vector<uint32_t>& pages() const { return pages_; }

 private:
  Status FlushLeaf(bool more);
  Status Emit(IndexPage& page, uint32_t number);

  const Format* format_;
  uint32_t tdef_page_;
  PageAllocator allocate_;
  PageSink sink_;
  uint32_t capacity_;
  std::vector<IndexEntry> leaf_;  // the open leaf's first leaf_count_
  size_t leaf_count_ = 0;
  size_t leaf_bytes_ = 0;
  uint32_t leaf_number_ = 0;
  uint32_t prev_number_ = 0;
  bool have_last_ = false;
  IndexEntry last_;  // the last entry of the last leaf flushed
  std::vector<IndexEntry> children_;  // one per leaf page written
  std::vector<uint32_t> pages_;
};

}  // namespace hvq::jet

#endif  // HVQ_JET_INDEX_STREAMING_INDEX_WRITER_H_

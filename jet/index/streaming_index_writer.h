// Index building in bounded memory, for indexes too large to sort and pack
// in memory (reusable by the builder and the compactor).
//
// IndexEntrySorter takes leaf entries in any order and gives them back in
// ascending order (by key, data page, row: the order of
// CompareIndexEntries). Each entry is sorted as the string
//   key | u24 data page (big-endian) | u8 row
// whose byte order is the entry order, by a SpillSorter
// (platform/spill_sorter.h: runs sorted and spilled on a worker, entries
// that arrive in order never sorted, the last pass read back on a worker).
// Memory: the budget, plus what SpillSorter takes while draining.
//
// StreamingIndexWriter packs ascending leaf entries into leaf pages as they
// arrive (each page is written at once, chained by prev/next), keeps one
// summary entry per leaf, and at Finish() builds the intermediate levels
// from those summaries: every intermediate page stores an entry per child
// except its last, which is the page's tail. Pages are encoded by
// BuildIndexPage (jet/index/index_page.h). A writer made Ahead() takes
// entries before the pages of its tree can be known (the rows they point to
// still being placed): it numbers its leaves itself and keeps them in a
// temporary file, and Place() later gives them the pages the writer would
// have taken, so the tree is the same page for page.
#ifndef HVQ_JET_INDEX_STREAMING_INDEX_WRITER_H_
#define HVQ_JET_INDEX_STREAMING_INDEX_WRITER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "jet/index/index_page.h"
#include "jet/page/byte_order.h"
#include "jet/page/format.h"
#include "jet/page/page_allocator.h"
#include "platform/byte_compare.h"
#include "platform/spill_sorter.h"
#include "platform/status.h"

namespace hvq::jet {

// Memory for the entries of one index before they spill to disk.
inline constexpr size_t kIndexSortBudget = 8u << 20;
// Sort memory shared by all the indexes of one table, and the least one
// index gets.
inline constexpr size_t kTableIndexSortBudget = 24u << 20;
inline constexpr size_t kMinIndexSortBudget = 1u << 20;

// The budget of each sorter when a table's `index_count` indexes are built
// together: an even share of kTableIndexSortBudget, at most kIndexSortBudget
// and at least kMinIndexSortBudget (so past 24 indexes the table's total
// grows by kMinIndexSortBudget an index).
constexpr size_t IndexSortBudget(size_t index_count) {
  return std::clamp(kTableIndexSortBudget / std::max<size_t>(index_count, 1),
                    kMinIndexSortBudget, kIndexSortBudget);
}

class StreamingIndexWriter;

class IndexEntrySorter {
 public:
  explicit IndexEntrySorter(size_t memory_budget = kIndexSortBudget)
      : sorter_(memory_budget) {}

  Status Add(Bytes key, uint32_t data_page, uint8_t data_row);
  // Calls `emit` with every entry in ascending order, then empties the
  // sorter. Equal entries are all emitted.
  Status Drain(const std::function<Status(const IndexEntry&)>& emit);
  // The same, each entry given as its sort bytes (IndexEntry::SortBytes:
  // key | u24 data page big-endian | u8 row), valid only during the call.
  Status DrainSortBytes(const std::function<Status(Bytes)>& emit);
  // The same, each entry added to `writer` (AddSortBytes).
  Status DrainInto(StreamingIndexWriter& writer);
  uint64_t size() const { return sorter_.size(); }
  // True while every entry so far came in ascending order (or repeated
  // the one before it).
  bool in_order() const { return sorter_.in_order(); }

 private:
  SpillSorter sorter_;
};

class StreamingIndexWriter {
 public:
  StreamingIndexWriter(const Format& format, uint32_t tdef_page,
                       PageAllocator allocate, PageSink sink);
  // A writer whose leaves are written before their pages are known (while
  // the rows they point to are still being placed): leaves are numbered 1,
  // 2, ... and kept in a temporary file until Place().
  static std::unique_ptr<StreamingIndexWriter> Ahead(const Format& format,
                                                     uint32_t tdef_page);
  // For a writer made Ahead(): takes a page from `allocate` for every leaf
  // numbered so far, in their order (the pages a writer made with
  // `allocate` would have taken), writes the leaves written ahead to
  // `sink` with their sibling links renumbered, and from then on works as
  // a writer made with `allocate` and `sink`.
  Status Place(PageAllocator allocate, PageSink sink);

  // Adds the next leaf entry; entries must be strictly ascending.
  Status Add(const IndexEntry& entry);
  // The same, for an entry given as its sort bytes (IndexEntry::SortBytes),
  // which are also its bytes on a leaf page.
  Status AddSortBytes(Bytes entry);
  // AddSortBytes for an entry that goes on the open leaf after its last
  // entry: true once added. False, having done nothing, when AddSortBytes
  // must take it (a first entry, a leaf full, an entry out of order).
  bool TryAppend(Bytes entry) {
    const size_t n = leaf_.size();
    if (n == 0 || entry.size() <= kIndexRowPointerSize ||
        leaf_.bytes_size() + entry.size() > capacity_) {
      return false;
    }
    const Bytes before = leaf_.entry(n - 1);
    if (CompareBytes(before.data(), before.size(), entry.data(),
                     entry.size()) >= 0) {
      return false;
    }
    leaf_.Append(entry);
    return true;
  }
  // Writes the remaining pages; returns the root page.
  Result<uint32_t> Finish();
  // Every page written, in writing order.
  const std::vector<uint32_t>& pages() const { return pages_; }

 private:
  static constexpr size_t kSpoolPages = 64;  // leaves a spool read or write

  Result<uint32_t> NewLeafNumber();
  Status WriteLeaf(uint32_t number, Bytes bytes);
  Status FlushSpool();
  Status FlushLeaf(bool more);
  Status Emit(IndexPage& page, uint32_t number);

  const Format* format_;
  uint32_t tdef_page_;
  PageAllocator allocate_;
  PageSink sink_;
  uint32_t capacity_;
  PackedIndexEntries leaf_;  // the open leaf's entries
  uint32_t leaf_number_ = 0;
  uint32_t prev_number_ = 0;
  bool have_last_ = false;
  std::vector<uint8_t> last_;     // sort bytes of the last leaf flushed's last
  std::vector<uint8_t> scratch_;  // Add's entry as sort bytes
  std::vector<IndexEntry> children_;  // one per leaf page written
  std::vector<uint32_t> pages_;
  // Ahead(), until Place(): leaf numbers handed out, and the leaves written.
  bool ahead_ = false;
  uint32_t ahead_numbers_ = 0;
  SpillFile spool_;
  uint64_t spooled_ = 0;
  std::vector<uint8_t> spool_buffer_;  // leaves not yet in the spool
};

}  // namespace hvq::jet

#endif  // HVQ_JET_INDEX_STREAMING_INDEX_WRITER_H_

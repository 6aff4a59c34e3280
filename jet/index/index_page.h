// Index pages: leaf (type 0x04) and intermediate (type 0x03) pages of an
// index B-tree, Jet 3 and Jet 4.
//
// Layout (offsets from Format; all header integers little-endian):
//   0x00 u8   page type (0x03 intermediate, 0x04 leaf)
//   0x01 u8   always 0x01
//   free      u16 bytes left after the last entry
//   parent    u32 tdef page of the owning table
//   (Jet 4: u32 of unknown meaning, always 0 in real files; carried over)
//   prev/next u32 sibling pages on the same tree level (0 = none)
//   tail      u32 intermediate pages: last child page, which has no stored
//             entry of its own (0 = none)
//   prefix    u8 (Jet 3) / u16 (Jet 4) length of the shared entry prefix
//   node flag u8 1 on intermediate pages, 0 on leaves (carried over)
//   mask      bitmap, bit N (low bit first) set where an entry ends N bytes
//             after the start of the entry area; the first entry starts at 0
//   entries   packed back to back. The first entry is stored whole; every
//             later entry omits the first `prefix` bytes, which it shares
//             with the first entry.
// A full entry is: key bytes (big-endian, see index_key.h), then the row it
// stands for as a 3-byte big-endian data page and a 1-byte row number, then
// on intermediate pages a 4-byte big-endian child page. Entries on a page
// sort ascending by their full bytes. An intermediate entry repeats the last
// entry of the child it points to.
#ifndef HVQ_JET_INDEX_INDEX_PAGE_H_
#define HVQ_JET_INDEX_INDEX_PAGE_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "jet/page/byte_order.h"
#include "jet/page/format.h"
#include "jet/page/page_allocator.h"
#include "platform/short_copy.h"
#include "platform/status.h"

namespace hvq::jet {

// Largest data page an index entry can name (3 bytes).
inline constexpr uint32_t kIndexMaxDataPage = kPageNumberLimit;
// Bytes after the key: data page (3) + row (1); intermediate adds child (4).
inline constexpr uint32_t kIndexRowPointerSize = 4;
inline constexpr uint32_t kIndexChildPointerSize = 4;

struct IndexEntry {
  std::vector<uint8_t> key;  // flags + column bytes, never empty
  uint32_t data_page = 0;    // < 2^24
  uint8_t data_row = 0;
  uint32_t child_page = 0;  // intermediate entries only

  // Key, then page and row: the bytes that decide the sort order.
  std::vector<uint8_t> SortBytes() const;
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// Three-way comparison by key bytes, then data page, then row.
int CompareIndexEntries(const IndexEntry& a, const IndexEntry& b);

// A leaf entry's row pointer (u24 data page big-endian, u8 row) at `out`
// (kIndexRowPointerSize bytes); after a key, the entry's sort bytes
// (IndexEntry::SortBytes). AppendRowPointer appends it to `out`.
inline void StoreRowPointer(uint32_t data_page, uint8_t data_row,
                            uint8_t* out) {
  StoreU24Be(out, data_page);
  out[3] = data_row;
}
void AppendRowPointer(uint32_t data_page, uint8_t data_row,
                      std::vector<uint8_t>* out);
// The leaf entry whose sort bytes `sort_bytes` are (at least a row
// pointer long), into `entry` (its key's storage reused, child page 0).
void EntryFromSortBytes(Bytes sort_bytes, IndexEntry* entry);

struct IndexPage {
  bool leaf = true;
  uint16_t free_space = 0;
  uint32_t parent_page = 0;  // tdef page
  uint32_t unknown = 0;      // Jet 4 only; carried over
  uint32_t prev_page = 0;
  uint32_t next_page = 0;
  uint32_t tail_page = 0;
  uint16_t prefix_length = 0;
  uint8_t node_flag = 0;
  std::vector<IndexEntry> entries;
  // Byte offset within the page where each entry's stored bytes begin
  // (parallel to `entries`), for locating problems.
  std::vector<uint32_t> entry_offsets;
};

// Parses one index page. `page` must be exactly one page; `page_number` is
// only used to name the location in errors. Never writes to `page`.
// Checks: page type, marker byte, entry area bounds, entry sizes, prefix
// length, and that the free-space field agrees with the entry area.
// Entry order is not checked here (see index_check.h).
Result<IndexPage> ParseIndexPage(const Format& format, Bytes page,
                                 uint32_t page_number);

// Use the longest key prefix the entries share (capped by the format).
inline constexpr int kAutoPrefix = -1;

// Writes `page` (header fields and entries; free_space and entry_offsets are
// ignored and recomputed) into a fresh zero-filled page. `prefix_length`
// kAutoPrefix picks the longest common key prefix; an explicit value must be
// shared by all full entries. Fails with InvalidArgument when entries do not
// fit, are unsorted, or carry out-of-range pointers.
Result<std::vector<uint8_t>> BuildIndexPage(const Format& format,
                                            const IndexPage& page,
                                            int prefix_length = kAutoPrefix);

// The entries of one page in their full stored form (key, then the pointer
// bytes of the page's kind), back to back: entry i ends at end(i). Cleared,
// it keeps its storage, so a reused one appends without allocating.
class PackedIndexEntries {
 public:
  size_t size() const { return ends_.size(); }
  // All the entries' bytes, and how many there are.
  const uint8_t* data() const { return storage_.data(); }
  size_t bytes_size() const { return used_; }
  uint32_t end(size_t i) const { return ends_[i]; }
  Bytes entry(size_t i) const {
    const uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return Bytes(storage_.data() + begin, ends_[i] - begin);
  }
  void Append(Bytes full_entry) {
    const size_t n = full_entry.size();
    if (storage_.size() - used_ < n) {
      storage_.resize(std::max(used_ + n, 2 * storage_.size()));
    }
    CopyShort(storage_.data() + used_, full_entry.data(), n);
    used_ += n;
    ends_.push_back(static_cast<uint32_t>(used_));
  }
  void Clear() {
    used_ = 0;
    ends_.clear();
  }

 private:
  std::vector<uint8_t> storage_;  // the first used_ bytes hold the entries
  size_t used_ = 0;
  std::vector<uint32_t> ends_;
};

// BuildIndexPage for entries already packed, which the caller has checked
// (ascending, pointers in range; only empty keys are refused here). The
// header fields come from `page`; its `entries` are not read. Entries
// ascending, the automatic prefix is the one the first and the last share
// within the shortest key.
Result<std::vector<uint8_t>> BuildIndexPage(const Format& format,
                                            const IndexPage& page,
                                            const PackedIndexEntries& packed,
                                            int prefix_length = kAutoPrefix);

// Bytes of entry area one page offers.
uint32_t IndexPageCapacity(const Format& format);

// One built page of an index tree.
struct BuiltIndexPage {
  uint32_t page_number = 0;
  std::vector<uint8_t> bytes;
};

struct BuiltIndexTree {
  uint32_t root_page = 0;
  std::vector<BuiltIndexPage> pages;  // leaves first, root last
};

// An index tree built whole in memory, for tests that need index pages
// of known content; the builder and the compactor write their trees page
// by page with StreamingIndexWriter (streaming_index_writer.h).
// Packs `entries` (leaf entries: key, data page, row; must be strictly
// ascending by CompareIndexEntries) into leaf pages and, when more than one
// leaf is needed, intermediate levels up to a single root. Leaves and each
// intermediate level are chained by prev/next; every intermediate page names
// its last child as its tail page and stores entries for the others. An
// empty index is one empty leaf page. `fill_percent` (50..100) limits how
// full leaf pages get, leaving room for later inserts.
Result<BuiltIndexTree> BuildIndexTree(const Format& format, uint32_t tdef_page,
                                      const std::vector<IndexEntry>& entries,
                                      const PageAllocator& allocate_page,
                                      int fill_percent = 100);

// Builds one intermediate level over `children` (each names a page of the
// level below in child_page), one page per run [begin, end) of `groups`.
// Takes a page number per run from `allocate_page` before handing any page
// to `emit`; a run's last child is its page's tail page unless the run has
// only one child. Returns the level above: per page, its last child entry
// pointing at that page.
Result<std::vector<IndexEntry>> BuildIntermediateLevel(
    const std::vector<IndexEntry>& children,
    const std::vector<std::pair<size_t, size_t>>& groups,
    const PageAllocator& allocate_page,
    const std::function<Status(IndexPage& page, uint32_t number)>& emit);

}  // namespace hvq::jet

#endif  // HVQ_JET_INDEX_INDEX_PAGE_H_

// Bounded-memory index building. See streaming_index_writer.h.
#include "jet/index/streaming_index_writer.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/byte_compare.h"

namespace hvq::jet {
namespace {

// The order of CompareIndexEntries, on sort bytes.
int CompareSortBytes(Bytes a, Bytes b) {
  // Comparing the sort strings byte by byte gives entry order without decoding them, because the
  // data page follows the key big-endian and the row comes last.
  return CompareBytes(a.data(), a.size(), b.data(), b.size());
}

}  // namespace

Status IndexEntrySorter::Add(Bytes key, uint32_t data_page, uint8_t data_row) {
  // Range checks run before anything reaches the sorter, so an entry that passed Add never fails a
  // drain for being out of range.
  if (key.size() > 0xFFFF || data_page > kIndexMaxDataPage) {
    return Status::InvalidArgument("index entry out of range");
  }
  // Built on the stack and handed to the sorter together with the key, so each sorted string is
  // the key followed by a fixed-size row pointer.
  uint8_t pointer[kIndexRowPointerSize];
  StoreRowPointer(data_page, data_row, pointer);
  return sorter_.Add(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
      std::string_view(reinterpret_cast<const char*>(pointer),
                       kIndexRowPointerSize));
}

Status IndexEntrySorter::Drain(
    const std::function<Status(const IndexEntry&)>& emit) {
  // One entry is overwritten for every string drained, so `emit` must copy anything it keeps past
  // its call.
  IndexEntry entry;
  return DrainSortBytes([&](Bytes s) -> Status {
    EntryFromSortBytes(s, &entry);
    return emit(entry);
  });
}

namespace {

// Each drained string as an entry's sort bytes to `add`.
template <typename Add>
Status DrainSorted(SpillSorter& sorter, Add add) {
  return sorter.DrainBatches(
      [&](std::span<const std::string_view> strings) -> Status {
        for (std::string_view s : strings) {
          // Add always supplies a full row pointer, so a shorter string is reported as an internal
          // error instead of being decoded.
          if (s.size() < kIndexRowPointerSize) {
            return Status::Internal("index run record too short");
          }
          HVQ_RETURN_IF_ERROR(
              add(Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size())));
        }
        return Status::Ok();
      });
}

}  // namespace

Status IndexEntrySorter::DrainSortBytes(
    const std::function<Status(Bytes)>& emit) {
  return DrainSorted(sorter_, emit);
}

Status IndexEntrySorter::DrainInto(StreamingIndexWriter& writer) {
  return DrainSorted(sorter_, [&writer](Bytes e) {
    // TryAppend is the fast path for an entry that fits after the open leaf's last. AddSortBytes
    // then handles the first entry, a full leaf and order errors, so a duplicate drained from the
    // sorter fails the drain here.
    return writer.TryAppend(e) ? Status::Ok() : writer.AddSortBytes(e);
  });
}

StreamingIndexWriter::StreamingIndexWriter(const Format& format,
                                           uint32_t tdef_page,
                                           PageAllocator allocate,
                                           PageSink sink)
    : format_(&format),
      tdef_page_(tdef_page),
      allocate_(std::move(allocate)),
      sink_(std::move(sink)),
      capacity_(IndexPageCapacity(format)) {}

// allocate_ and sink_ stay empty until Place; NewLeafNumber and WriteLeaf branch on ahead_, and
// Finish refuses while it is set.
std::unique_ptr<StreamingIndexWriter> StreamingIndexWriter::Ahead(
    const Format& format, uint32_t tdef_page) {
  auto w = std::make_unique<StreamingIndexWriter>(format, tdef_page, nullptr,
                                                  nullptr);
  w->ahead_ = true;
  return w;
}

Result<uint32_t> StreamingIndexWriter::NewLeafNumber() {
  if (!ahead_) return allocate_();
  // Numbers start at 1 because 0 means "no page" in the prev/next links.
  return ++ahead_numbers_;
}

// Ahead, leaf n is the (n - 1)th page of the spool; leaves are written in
// the order of their numbers, so the spool only grows at its end.
Status StreamingIndexWriter::WriteLeaf(uint32_t number, Bytes bytes) {
  if (!ahead_) return sink_(number, bytes);
  // With 4096-byte pages, leaf 3 must start at byte 8192, which equals the bytes already spooled
  // plus those buffered only if leaves 1 and 2 came first.
  const uint64_t at = uint64_t{number - 1} * format_->page_size;
  if (at != spooled_ + spool_buffer_.size()) {
    return Status::Internal("index leaves written ahead out of order");
  }
  spool_buffer_.insert(spool_buffer_.end(), bytes.begin(), bytes.end());
  // The buffer goes to the temporary file in whole runs of kSpoolPages leaves; a tree with fewer
  // leaves never opens the file.
  if (spool_buffer_.size() >= kSpoolPages * format_->page_size) {
    return FlushSpool();
  }
  return Status::Ok();
}

Status StreamingIndexWriter::FlushSpool() {
  if (spool_buffer_.empty()) return Status::Ok();
  // The file is opened on first use.
  if (!spool_.is_open()) HVQ_RETURN_IF_ERROR(spool_.Open());
  HVQ_RETURN_IF_ERROR(spool_.WriteAt(spooled_, spool_buffer_.data(),
                                     spool_buffer_.size(),
                                     "index leaves written ahead"));
  spooled_ += spool_buffer_.size();
  spool_buffer_.clear();
  return Status::Ok();
}

Status StreamingIndexWriter::Place(PageAllocator allocate, PageSink sink) {
  if (!ahead_) return Status::Internal("index pages placed twice");
  // real[n]: the page number of leaf n (0 stays 0: no page).
  std::vector<uint32_t> real(size_t{ahead_numbers_} + 1, 0);
  for (uint32_t n = 1; n <= ahead_numbers_; ++n) {
    HVQ_ASSIGN_OR_RETURN(real[n], allocate());
  }
  auto map = [&](uint32_t n) -> Result<uint32_t> {
    // 0 maps to real[0], which is 0, so a missing prev or next link stays missing.
    if (n > ahead_numbers_) {
      return Status::Internal("index leaf written ahead names page " +
                              std::to_string(n) + " it never had");
    }
    return real[n];
  };
  // Leaves that never filled a spool write are still in memory.
  const bool in_memory = !spool_.is_open();
  // Flushing first ensures the reads below see every leaf.
  if (!in_memory) HVQ_RETURN_IF_ERROR(FlushSpool());
  const size_t page_size = format_->page_size;
  std::vector<uint8_t> chunk;
  for (size_t i = 0; i < pages_.size(); ++i) {
    // Before Place, pages_ holds only leaf numbers 1, 2, ... in order, because Emit runs only in
    // Finish. So entry i is leaf i+1, at byte i * page_size.
    const uint64_t at = uint64_t{pages_[i] - 1} * page_size;
    uint8_t* page = nullptr;
    if (in_memory) {
      if (at + page_size > spool_buffer_.size()) {
        return Status::Internal("index leaf written ahead is missing");
      }
      page = spool_buffer_.data() + at;
    } else {
      // Leaves are consecutive, so one read fetches the next kSpoolPages of them; with 100 leaves,
      // i = 64 reads the last 36.
      if (i % kSpoolPages == 0) {
        const size_t n = std::min(pages_.size() - i, kSpoolPages);
        chunk.resize(n * page_size);
        HVQ_RETURN_IF_ERROR(spool_.ReadAt(at, chunk.data(), chunk.size(),
                                          "index leaves written ahead"));
      }
      page = chunk.data() + (i % kSpoolPages) * page_size;
    }
    // The sibling links are rewritten in the buffer before the page goes to `sink`.
    for (uint32_t offset :
         {format_->index_prev_offset, format_->index_next_offset}) {
      HVQ_ASSIGN_OR_RETURN(uint32_t number, map(LoadU32Le(page + offset)));
      StoreU32Le(page + offset, number);
    }
    // pages() then lists real pages, matching a writer that had them from the start.
    HVQ_ASSIGN_OR_RETURN(pages_[i], map(pages_[i]));
    HVQ_RETURN_IF_ERROR(sink(pages_[i], Bytes(page, page_size)));
  }
  // Leaf summaries become child pointers of the intermediate level, so they must name real pages.
  for (IndexEntry& child : children_) {
    HVQ_ASSIGN_OR_RETURN(child.child_page, map(child.child_page));
  }
  // The open leaf and its predecessor are renumbered too, so later flushes chain to real pages.
  HVQ_ASSIGN_OR_RETURN(prev_number_, map(prev_number_));
  HVQ_ASSIGN_OR_RETURN(leaf_number_, map(leaf_number_));
  spool_.Close();
  spooled_ = 0;
  // Assigning a fresh vector releases the buffer's memory, which clear would keep.
  spool_buffer_ = std::vector<uint8_t>();
  ahead_ = false;
  allocate_ = std::move(allocate);
  sink_ = std::move(sink);
  return Status::Ok();
}

// Only Finish's intermediate levels come here; leaves go through FlushLeaf and WriteLeaf.
Status StreamingIndexWriter::Emit(IndexPage& page, uint32_t number) {
  page.parent_page = tdef_page_;
  page.node_flag = page.leaf ? 0 : 1;
  HVQ_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes,
                       BuildIndexPage(*format_, page, kAutoPrefix));
  pages_.push_back(number);
  return sink_(number, bytes);
}

Status StreamingIndexWriter::Add(const IndexEntry& entry) {
  if (entry.data_page > kIndexMaxDataPage) {
    return Status::InvalidArgument("index entry data page out of range");
  }
  // scratch_ is reused across calls, so a steady stream of Add calls reallocates only when a
  // longer entry arrives.
  scratch_.assign(entry.key.begin(), entry.key.end());
  AppendRowPointer(entry.data_page, entry.data_row, &scratch_);
  return AddSortBytes(scratch_);
}

Status StreamingIndexWriter::AddSortBytes(Bytes entry) {
  if (TryAppend(entry)) return Status::Ok();
  // An entry no longer than the row pointer has no key bytes.
  if (entry.size() <= kIndexRowPointerSize) {
    return Status::InvalidArgument("index entry has an empty key");
  }
  // The entry before: the open leaf's last, else the last one flushed.
  const Bytes before = leaf_.size() != 0 ? leaf_.entry(leaf_.size() - 1)
                       : have_last_      ? Bytes(last_)
                                         : Bytes();
  if ((leaf_.size() != 0 || have_last_) &&
      CompareSortBytes(before, entry) >= 0) {
    return Status::InvalidArgument("index entries not strictly ascending");
  }
  // An entry larger than a page could never fit, even on an empty leaf.
  if (entry.size() > capacity_) {
    return Status::InvalidArgument("index key does not fit on a page");
  }
  // The next leaf's number is taken before this one is written, so this page's next link can be
  // filled in.
  if (leaf_.size() != 0 && leaf_.bytes_size() + entry.size() > capacity_) {
    HVQ_RETURN_IF_ERROR(FlushLeaf(/*more=*/true));
  }
  // Only the writer's first entry finds no leaf number; after every flush with more, leaf_number_
  // holds the next number.
  if (leaf_.size() == 0 && leaf_number_ == 0) {
    HVQ_ASSIGN_OR_RETURN(leaf_number_, NewLeafNumber());
  }
  leaf_.Append(entry);
  return Status::Ok();
}

Status StreamingIndexWriter::FlushLeaf(bool more) {
  // A next link of 0 marks the last leaf.
  uint32_t next = 0;
  if (more) {
    HVQ_ASSIGN_OR_RETURN(next, NewLeafNumber());
  }
  IndexPage page;
  page.leaf = true;
  page.prev_page = prev_number_;
  page.next_page = next;
  page.parent_page = tdef_page_;
  page.node_flag = 0;
  HVQ_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes,
                       BuildIndexPage(*format_, page, leaf_, kAutoPrefix));
  pages_.push_back(leaf_number_);
  HVQ_RETURN_IF_ERROR(WriteLeaf(leaf_number_, bytes));
  // An empty leaf happens only when Finish is called with no entries; it is written as the root
  // with no summary.
  if (leaf_.size() != 0) {
    const Bytes last = leaf_.entry(leaf_.size() - 1);
    last_.assign(last.begin(), last.end());
    have_last_ = true;
    IndexEntry up;
    EntryFromSortBytes(last, &up);
    // The leaf's last entry plus its page number becomes the summary the parent level indexes.
    up.child_page = leaf_number_;
    children_.push_back(std::move(up));
  }
  leaf_.Clear();
  prev_number_ = leaf_number_;
  leaf_number_ = next;
  return Status::Ok();
}

Result<uint32_t> StreamingIndexWriter::Finish() {
  if (ahead_) {
    return Status::Internal("index leaves written ahead were never placed");
  }
  // No entries were ever added, so a page is taken for the empty root leaf.
  if (leaf_number_ == 0) {
    HVQ_ASSIGN_OR_RETURN(leaf_number_, allocate_());
  }
  HVQ_RETURN_IF_ERROR(FlushLeaf(/*more=*/false));
  // With a single leaf the loop below never runs and that leaf is the root.
  uint32_t root = prev_number_;
  // A child's cost is its key plus row and child pointers, counted without prefix compression.
  const size_t trailer = kIndexRowPointerSize + kIndexChildPointerSize;
  std::vector<IndexEntry> children = std::move(children_);
  while (children.size() > 1) {
    // Groups of children that fit one intermediate page (sizes counted
    // without prefix compression, so every group fits).
    std::vector<std::pair<size_t, size_t>> groups;
    size_t begin = 0;
    while (begin < children.size()) {
      // Each group starts with one child and takes more while the sum fits. With capacity 100 and
      // children costing 30 each, groups hold 3 children (90 bytes), since a fourth would make
      // 120.
      size_t sum = children[begin].key.size() + trailer;
      size_t end = begin + 1;
      while (end < children.size() &&
             sum + children[end].key.size() + trailer <= capacity_) {
        sum += children[end].key.size() + trailer;
        ++end;
      }
      groups.emplace_back(begin, end);
      begin = end;
    }
    HVQ_ASSIGN_OR_RETURN(
        children,
        BuildIntermediateLevel(children, groups, allocate_,
                               [this](IndexPage& page, uint32_t number) {
                                 return Emit(page, number);
                               }));
    // Each level returns one summary per page it wrote, and the loop ends when a single page
    // remains, which is the root.
    root = children.front().child_page;
  }
  return root;
}

}  // namespace hvq::jet

// Bounded-memory index building. See streaming_index_writer.h.
#include "jet/index/streaming_index_writer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/byte_compare.h"

namespace hvq::jet {
namespace {

constexpr size_t kRecordTrailer = 4;  // u24 page BE + u8 row

// The order of CompareIndexEntries, on sort bytes.
int CompareSortBytes(Bytes a, Bytes b) {
  return CompareBytes(a.data(), a.size(), b.data(), b.size());
}

}  // namespace

Status IndexEntrySorter::Add(Bytes key, uint32_t data_page, uint8_t data_row) {
  if (key.size() > 0xFFFF || data_page > kIndexMaxDataPage) {
    return Status::InvalidArgument("index entry out of range");
  }
  record_.resize(key.size() + kRecordTrailer);
  if (!key.empty()) std::memcpy(record_.data(), key.data(), key.size());
  StoreU24Be(record_.data() + key.size(), data_page);
  record_[key.size() + 3] = data_row;
  return sorter_.Add(std::string_view(
      reinterpret_cast<const char*>(record_.data()), record_.size()));
}

Status IndexEntrySorter::Drain(
    const std::function<Status(const IndexEntry&)>& emit) {
  IndexEntry entry;
  return DrainSortBytes([&](Bytes s) -> Status {
    const size_t n = s.size() - kRecordTrailer;
    entry.key.assign(s.begin(), s.begin() + n);
    entry.data_page = LoadU24Be(s.data() + n);
    entry.data_row = s[n + 3];
    return emit(entry);
  });
}

Status IndexEntrySorter::DrainSortBytes(
    const std::function<Status(Bytes)>& emit) {
  return sorter_.Drain([&](std::string_view s) -> Status {
    if (s.size() < kRecordTrailer) {
      return Status::Internal("index run record too short");
    }
    return emit(Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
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
  scratch_.resize(entry.key.size() + kRecordTrailer);
  if (!entry.key.empty()) {
    std::memcpy(scratch_.data(), entry.key.data(), entry.key.size());
  }
  StoreU24Be(scratch_.data() + entry.key.size(), entry.data_page);
  scratch_[entry.key.size() + 3] = entry.data_row;
  return AddSortBytes(scratch_);
}

Status StreamingIndexWriter::AddSortBytes(Bytes entry) {
  if (entry.size() <= kRecordTrailer) {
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
  if (entry.size() > capacity_) {
    return Status::InvalidArgument("index key does not fit on a page");
  }
  if (leaf_.size() != 0 && leaf_.bytes.size() + entry.size() > capacity_) {
    HVQ_RETURN_IF_ERROR(FlushLeaf(/*more=*/true));
  }
  if (leaf_.size() == 0 && leaf_number_ == 0) {
    HVQ_ASSIGN_OR_RETURN(leaf_number_, allocate_());
  }
  leaf_.Append(entry);
  return Status::Ok();
}

Status StreamingIndexWriter::FlushLeaf(bool more) {
  uint32_t next = 0;
  if (more) {
    HVQ_ASSIGN_OR_RETURN(next, allocate_());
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
  HVQ_RETURN_IF_ERROR(sink_(leaf_number_, bytes));
  if (leaf_.size() != 0) {
    const Bytes last = leaf_.entry(leaf_.size() - 1);
    last_.assign(last.begin(), last.end());
    have_last_ = true;
    const size_t n = last.size() - kRecordTrailer;
    IndexEntry up;
    up.key.assign(last.begin(), last.begin() + n);
    up.data_page = LoadU24Be(last.data() + n);
    up.data_row = last[n + 3];
    up.child_page = leaf_number_;
    children_.push_back(std::move(up));
  }
  leaf_.Clear();
  prev_number_ = leaf_number_;
  leaf_number_ = next;
  return Status::Ok();
}

Result<uint32_t> StreamingIndexWriter::Finish() {
  if (leaf_number_ == 0) {
    HVQ_ASSIGN_OR_RETURN(leaf_number_, allocate_());
  }
  HVQ_RETURN_IF_ERROR(FlushLeaf(/*more=*/false));
  uint32_t root = prev_number_;
  const size_t trailer = kIndexRowPointerSize + kIndexChildPointerSize;
  std::vector<IndexEntry> children = std::move(children_);
  while (children.size() > 1) {
    // Groups of children that fit one intermediate page (sizes counted
    // without prefix compression, so every group fits).
    std::vector<std::pair<size_t, size_t>> groups;
    size_t begin = 0;
    while (begin < children.size()) {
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
    root = children.front().child_page;
  }
  return root;
}

}  // namespace hvq::jet

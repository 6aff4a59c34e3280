// Bounded-memory index building. See streaming_index_writer.h.
#include "jet/index/streaming_index_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "platform/batch_queue.h"

namespace hvq::jet {
namespace {

constexpr size_t kRecordTrailer = 4;  // u24 page BE + u8 row

// Bytes of the record at `p` after its length field.
inline size_t RecordBody(const uint8_t* p) {
  return LoadU16Le(p) + kRecordTrailer;
}

inline bool RecordLess(const uint8_t* a, const uint8_t* b) {
  const size_t na = RecordBody(a), nb = RecordBody(b);
  int c = std::memcmp(a + 2, b + 2, std::min(na, nb));
  return c < 0 || (c == 0 && na < nb);
}

// Fills `e` from a record, reusing its key's storage.
void FillFromRecord(const uint8_t* p, IndexEntry* e) {
  const size_t n = LoadU16Le(p);
  e->key.assign(p + 2, p + 2 + n);
  e->data_page = LoadU24Be(p + 2 + n);
  e->data_row = p[2 + n + 3];
}

// The first 12 bytes of a record's body as big-endian numbers, zero-padded:
// records whose prefixes differ compare as their prefixes do (equal
// prefixes say nothing: the bodies may differ after them or in length).
struct RecordPrefix {
  uint64_t high = 0;  // bytes 0..7
  uint32_t low = 0;   // bytes 8..11

  explicit RecordPrefix(const uint8_t* record) {
    const size_t n = std::min<size_t>(RecordBody(record), 12);
    const uint8_t* body = record + 2;
    for (size_t i = 0; i < 8; ++i) high = (high << 8) | (i < n ? body[i] : 0);
    for (size_t i = 8; i < 12; ++i) low = (low << 8) | (i < n ? body[i] : 0);
  }
  RecordPrefix() = default;
  // -1, 0 or 1.
  int Compare(const RecordPrefix& o) const {
    if (high != o.high) return high < o.high ? -1 : 1;
    if (low != o.low) return low < o.low ? -1 : 1;
    return 0;
  }
};

// Record order, the prefixes (of the same records) decide where they can.
inline bool RecordLess(const RecordPrefix& pa, const uint8_t* a,
                       const RecordPrefix& pb, const uint8_t* b) {
  const int c = pa.Compare(pb);
  return c != 0 ? c < 0 : RecordLess(a, b);
}

// Sorts the records at `offsets` (into `base`) in entry order: by their
// prefixes, then by whole bytes where the prefixes tie.
void SortRecords(const uint8_t* base, std::vector<uint32_t>* offsets) {
  struct Item {
    uint64_t high;  // the prefix, packed beside the offset
    uint32_t low;
    uint32_t offset;
  };
  static_assert(sizeof(Item) == 16, "the sort budget counts 16 bytes a record");
  std::vector<Item> items(offsets->size());
  for (size_t i = 0; i < items.size(); ++i) {
    const RecordPrefix p(base + (*offsets)[i]);
    items[i] = Item{p.high, p.low, (*offsets)[i]};
  }
  std::sort(items.begin(), items.end(), [base](const Item& a, const Item& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return RecordLess(base + a.offset, base + b.offset);
  });
  for (size_t i = 0; i < items.size(); ++i) (*offsets)[i] = items[i].offset;
}

// Sequential reader of one spilled run.
class RunReader {
 public:
  RunReader(int fd, uint64_t offset, uint64_t bytes)
      : fd_(fd), pos_(offset), end_(offset + bytes) {}

  // Loads the next record; false at the end of the run. A record whole in
  // the buffer is read where it lies, one across buffers is put together
  // in `record_`.
  Result<bool> Next() {
    if (pos_ >= end_ && buf_pos_ == buf_.size()) return false;
    const size_t in_buffer = buf_.size() - buf_pos_;
    if (in_buffer >= 2) {
      const uint8_t* at = buf_.data() + buf_pos_;
      const size_t n = 2 + LoadU16Le(at) + kRecordTrailer;
      if (n <= in_buffer) {
        record_at_ = at;
        buf_pos_ += n;
        prefix_ = RecordPrefix(record_at_);
        return true;
      }
    }
    uint8_t len[2];
    HVQ_RETURN_IF_ERROR(Read(len, 2));
    const size_t body = LoadU16Le(len) + kRecordTrailer;
    record_.resize(2 + body);
    std::memcpy(record_.data(), len, 2);
    HVQ_RETURN_IF_ERROR(Read(record_.data() + 2, body));
    record_at_ = record_.data();
    prefix_ = RecordPrefix(record_at_);
    return true;
  }
  // Valid until the next call of Next.
  const uint8_t* record() const { return record_at_; }
  const RecordPrefix& prefix() const { return prefix_; }

 private:
  Status Read(uint8_t* out, size_t n) {
    while (n > 0) {
      if (buf_pos_ == buf_.size()) {
        const uint64_t left = end_ - pos_;
        if (left == 0) return Status::Internal("index run truncated");
        buf_.resize(static_cast<size_t>(std::min<uint64_t>(left, 1 << 16)));
        ssize_t got =
            ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(pos_));
        if (got <= 0) return Status::IoError("cannot read index run");
        buf_.resize(static_cast<size_t>(got));
        pos_ += static_cast<uint64_t>(got);
        buf_pos_ = 0;
      }
      size_t take = std::min(n, buf_.size() - buf_pos_);
      std::memcpy(out, buf_.data() + buf_pos_, take);
      buf_pos_ += take;
      out += take;
      n -= take;
    }
    return Status::Ok();
  }

  int fd_;
  uint64_t pos_, end_;
  std::vector<uint8_t> buf_;
  size_t buf_pos_ = 0;
  std::vector<uint8_t> record_;
  const uint8_t* record_at_ = nullptr;
  RecordPrefix prefix_;
};

// Merges sorted runs: a binary min-heap of the readers that hold a record,
// by their records; the reader with the smallest is at the root and sinks
// back into place as it moves on (one sift a record).
class RunMerge {
 public:
  explicit RunMerge(std::vector<RunReader>* readers) : readers_(*readers) {}

  Status Start() {
    for (size_t i = 0; i < readers_.size(); ++i) {
      HVQ_ASSIGN_OR_RETURN(bool more, readers_[i].Next());
      if (more) heap_.push_back(i);
    }
    for (size_t k = heap_.size(); k-- > 0;) SiftDown(k);
    return Status::Ok();
  }
  bool done() const { return heap_.empty(); }
  // The smallest record (valid until Advance).
  const uint8_t* top() const { return readers_[heap_[0]].record(); }
  // Moves past the smallest record.
  Status Advance() {
    HVQ_ASSIGN_OR_RETURN(bool more, readers_[heap_[0]].Next());
    if (!more) {
      heap_[0] = heap_.back();
      heap_.pop_back();
    }
    if (!heap_.empty()) SiftDown(0);
    return Status::Ok();
  }

 private:
  bool Less(size_t a, size_t b) const {
    const RunReader& x = readers_[a];
    const RunReader& y = readers_[b];
    return RecordLess(x.prefix(), x.record(), y.prefix(), y.record());
  }
  void SiftDown(size_t at) {
    const size_t n = heap_.size();
    while (true) {
      size_t smallest = at;
      const size_t left = 2 * at + 1, right = left + 1;
      if (left < n && Less(heap_[left], heap_[smallest])) smallest = left;
      if (right < n && Less(heap_[right], heap_[smallest])) smallest = right;
      if (smallest == at) return;
      std::swap(heap_[at], heap_[smallest]);
      at = smallest;
    }
  }

  std::vector<RunReader>& readers_;
  std::vector<size_t> heap_;
};

}  // namespace

IndexEntrySorter::IndexEntrySorter(size_t memory_budget)
    : half_budget_(std::max<size_t>(memory_budget, 1 << 12) / 2) {}

IndexEntrySorter::~IndexEntrySorter() {
  if (worker_.joinable()) worker_.join();
  if (spill_ != nullptr) std::fclose(spill_);
}

Status IndexEntrySorter::Add(Bytes key, uint32_t data_page, uint8_t data_row) {
  if (key.size() > 0xFFFF || data_page > kIndexMaxDataPage) {
    return Status::InvalidArgument("index entry out of range");
  }
  std::vector<uint8_t>& arena = filling_.arena;
  filling_.offsets.push_back(static_cast<uint32_t>(arena.size()));
  const size_t at = arena.size();
  arena.resize(at + 2 + key.size() + kRecordTrailer);
  uint8_t* record = arena.data() + at;
  StoreU16Le(record, static_cast<uint16_t>(key.size()));
  if (!key.empty()) std::memcpy(record + 2, key.data(), key.size());
  StoreU24Be(record + 2 + key.size(), data_page);
  record[2 + key.size() + 3] = data_row;
  const size_t body = key.size() + kRecordTrailer;
  if (in_order_ && count_ != 0) {
    const int c =
        std::memcmp(last_.data(), record + 2, std::min(last_.size(), body));
    in_order_ = c < 0 || (c == 0 && last_.size() <= body);
  }
  if (in_order_) last_.assign(record + 2, record + 2 + body);
  ++count_;
  // Each record also costs its offset and, while sorting, a prefix item.
  if (arena.size() + filling_.offsets.size() * 20 >= half_budget_) {
    return SpillRun();
  }
  return Status::Ok();
}

Status IndexEntrySorter::JoinWorker() {
  if (worker_.joinable()) worker_.join();
  return worker_status_;
}

// Runs on the worker: nothing may escape it, so an allocation that fails
// becomes the worker's error.
void IndexEntrySorter::SpillOnWorker(bool sorted) {
  try {
    worker_status_ = WriteRun(sorted);
  } catch (const std::bad_alloc&) {
    worker_status_ = Status::Internal("out of memory writing an index run");
  }
}

Status IndexEntrySorter::WriteRun(bool sorted) {
  const uint8_t* base = spilling_.arena.data();
  if (!sorted) SortRecords(base, &spilling_.offsets);
  std::vector<uint8_t> out;
  out.reserve(spilling_.arena.size());
  for (uint32_t off : spilling_.offsets) {
    const size_t n = 2 + RecordBody(base + off);
    out.insert(out.end(), base + off, base + off + n);
  }
  size_t done = 0;
  const int fd = ::fileno(spill_);
  while (done < out.size()) {
    ssize_t n = ::pwrite(fd, out.data() + done, out.size() - done,
                         static_cast<off_t>(spill_end_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::IoError("cannot write an index run");
    done += static_cast<size_t>(n);
  }
  runs_.emplace_back(spill_end_, out.size());
  spill_end_ += out.size();
  spilling_.Clear();
  return Status::Ok();
}

Status IndexEntrySorter::SpillRun() {
  HVQ_RETURN_IF_ERROR(JoinWorker());
  if (filling_.offsets.empty()) return Status::Ok();
  if (spill_ == nullptr) {
    spill_ = std::tmpfile();
    if (spill_ == nullptr) return Status::IoError("cannot create a temp file");
  }
  std::swap(filling_, spilling_);
  const bool sorted = in_order_;
  try {
    worker_ = std::thread(&IndexEntrySorter::SpillOnWorker, this, sorted);
  } catch (const std::system_error&) {
    return WriteRun(sorted);  // no thread to be had: sort here
  }
  return Status::Ok();
}

Status IndexEntrySorter::ReadRuns(
    const std::function<Status(const uint8_t*)>& take) {
  if (in_order_) {
    // The runs follow each other in entry order: one pass over the file.
    RunReader reader(::fileno(spill_), 0, spill_end_);
    while (true) {
      HVQ_ASSIGN_OR_RETURN(bool more, reader.Next());
      if (!more) return Status::Ok();
      HVQ_RETURN_IF_ERROR(take(reader.record()));
    }
  }
  std::vector<RunReader> readers;
  for (const auto& [offset, bytes] : runs_) {
    readers.emplace_back(::fileno(spill_), offset, bytes);
  }
  RunMerge merge(&readers);
  HVQ_RETURN_IF_ERROR(merge.Start());
  while (!merge.done()) {
    HVQ_RETURN_IF_ERROR(take(merge.top()));
    HVQ_RETURN_IF_ERROR(merge.Advance());
  }
  return Status::Ok();
}

namespace {

// Records read back, handed from the drain's worker to the caller.
struct RecordBatch {
  std::vector<uint8_t> bytes;
};

// The drain's worker: reads the runs into batches until they end, an
// error or a cancel; the queue is closed at the end whatever happens, and
// nothing escapes the thread.
class RunFeeder {
 public:
  RunFeeder(BatchQueue<RecordBatch>& queue, size_t batch_bytes)
      : queue_(queue), batch_bytes_(batch_bytes) {}

  void Run(
      const std::function<Status(const std::function<Status(const uint8_t*)>&)>&
          read) {
    try {
      batch_ = queue_.TakeFree();
      if (batch_ != nullptr) {
        status_ = read([this](const uint8_t* r) { return Take(r); });
      }
      if (status_.ok() && batch_ != nullptr && !batch_->bytes.empty()) {
        queue_.Push(std::move(batch_));
      }
    } catch (const std::bad_alloc&) {
      status_ = Status::Internal("out of memory reading index runs");
    }
    queue_.Close();
  }
  const Status& status() const { return status_; }

 private:
  Status Take(const uint8_t* record) {
    const size_t n = 2 + RecordBody(record);
    batch_->bytes.insert(batch_->bytes.end(), record, record + n);
    if (batch_->bytes.size() >= batch_bytes_) {
      queue_.Push(std::move(batch_));
      batch_ = queue_.TakeFree();
      if (batch_ == nullptr) return Status::Internal("drain cancelled");
    }
    return Status::Ok();
  }

  BatchQueue<RecordBatch>& queue_;
  const size_t batch_bytes_;
  std::unique_ptr<RecordBatch> batch_;
  Status status_;
};

}  // namespace

Status IndexEntrySorter::DrainRuns(
    const std::function<Status(const IndexEntry&)>& emit) {
  IndexEntry entry;
  auto read = [this](const std::function<Status(const uint8_t*)>& take) {
    return ReadRuns(take);
  };
  BatchQueue<RecordBatch> queue(kDrainBatches);
  RunFeeder feeder(queue, kDrainBatchBytes);
  std::thread worker;
  try {
    worker = std::thread([&] { feeder.Run(read); });
  } catch (const std::system_error&) {
    // No thread to be had: read here.
    return ReadRuns([&](const uint8_t* r) {
      FillFromRecord(r, &entry);
      return emit(entry);
    });
  }
  Status st;
  while (std::unique_ptr<RecordBatch> batch = queue.Pop()) {
    const uint8_t* p = batch->bytes.data();
    const uint8_t* end = p + batch->bytes.size();
    for (; p < end && st.ok(); p += 2 + RecordBody(p)) {
      FillFromRecord(p, &entry);
      st = emit(entry);
    }
    if (!st.ok()) {
      queue.Cancel();
      break;
    }
    batch->bytes.clear();
    queue.Recycle(std::move(batch));
  }
  worker.join();
  HVQ_RETURN_IF_ERROR(st);
  return feeder.status();
}

Status IndexEntrySorter::Drain(
    const std::function<Status(const IndexEntry&)>& emit) {
  HVQ_RETURN_IF_ERROR(JoinWorker());
  if (runs_.empty()) {
    const uint8_t* base = filling_.arena.data();
    if (!in_order_) SortRecords(base, &filling_.offsets);
    IndexEntry entry;
    for (uint32_t off : filling_.offsets) {
      FillFromRecord(base + off, &entry);
      HVQ_RETURN_IF_ERROR(emit(entry));
    }
  } else {
    HVQ_RETURN_IF_ERROR(SpillRun());
    HVQ_RETURN_IF_ERROR(JoinWorker());
    HVQ_RETURN_IF_ERROR(DrainRuns(emit));
  }
  filling_ = Batch{};
  spilling_ = Batch{};
  runs_.clear();
  spill_end_ = 0;
  count_ = 0;
  in_order_ = true;
  last_.clear();
  return Status::Ok();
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
  // The entry before: the open leaf's last, else the last one flushed.
  const IndexEntry* before = leaf_count_ != 0 ? &leaf_[leaf_count_ - 1]
                             : have_last_     ? &last_
                                              : nullptr;
  if (before != nullptr && CompareIndexEntries(*before, entry) >= 0) {
    return Status::InvalidArgument("index entries not strictly ascending");
  }
  const size_t size = entry.key.size() + kIndexRowPointerSize;
  if (size > capacity_) {
    return Status::InvalidArgument("index key does not fit on a page");
  }
  if (leaf_count_ != 0 && leaf_bytes_ + size > capacity_) {
    HVQ_RETURN_IF_ERROR(FlushLeaf(/*more=*/true));
  }
  if (leaf_count_ == 0 && leaf_number_ == 0) {
    HVQ_ASSIGN_OR_RETURN(leaf_number_, allocate_());
  }
  // Entries of earlier leaves are overwritten in place (their keys'
  // storage reused).
  if (leaf_count_ < leaf_.size()) {
    leaf_[leaf_count_] = entry;
  } else {
    leaf_.push_back(entry);
  }
  ++leaf_count_;
  leaf_bytes_ += size;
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
  leaf_.resize(leaf_count_);
  page.entries.swap(leaf_);
  Status emitted = Emit(page, leaf_number_);
  leaf_.swap(page.entries);
  HVQ_RETURN_IF_ERROR(emitted);
  if (leaf_count_ != 0) {
    last_ = leaf_[leaf_count_ - 1];
    have_last_ = true;
    IndexEntry up = last_;
    up.child_page = leaf_number_;
    children_.push_back(std::move(up));
  }
  leaf_count_ = 0;
  leaf_bytes_ = 0;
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

// Sorting byte strings in bounded memory; contract in spill_sorter.h.
#include "platform/spill_sorter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "platform/batch_queue.h"
#include "platform/byte_compare.h"

namespace hvq {
namespace {

constexpr size_t kLengthBytes = sizeof(uint32_t);
// What a record costs besides its bytes: its offset and its sort item.
constexpr size_t kRecordOverhead = 20;

uint32_t LengthAt(const uint8_t* record) {
  uint32_t n;
  std::memcpy(&n, record, kLengthBytes);
  return n;
}

std::string_view BodyOf(const uint8_t* record) {
  return std::string_view(reinterpret_cast<const char*>(record) + kLengthBytes,
                          LengthAt(record));
}

// The first 12 bytes of a record's body as big-endian numbers, zero-padded:
// records whose prefixes differ compare as their prefixes do (equal
// prefixes say nothing: the bodies may differ after them or in length).
struct RecordPrefix {
  uint64_t high = 0;  // bytes 0..7
  uint32_t low = 0;   // bytes 8..11

  RecordPrefix() = default;
  explicit RecordPrefix(const uint8_t* record) {
    const size_t n = std::min<size_t>(LengthAt(record), 12);
    uint8_t padded[12] = {};
    std::memcpy(padded, record + kLengthBytes, n);
    for (size_t i = 0; i < 8; ++i) high = (high << 8) | padded[i];
    for (size_t i = 8; i < 12; ++i) low = (low << 8) | padded[i];
  }
  int Compare(const RecordPrefix& o) const {
    if (high != o.high) return high < o.high ? -1 : 1;
    if (low != o.low) return low < o.low ? -1 : 1;
    return 0;
  }
};

// Record order; the prefixes (of the same records) decide where they can.
bool RecordLess(const RecordPrefix& pa, const uint8_t* a,
                const RecordPrefix& pb, const uint8_t* b) {
  const int c = pa.Compare(pb);
  return c != 0 ? c < 0 : CompareBytes(BodyOf(a), BodyOf(b)) < 0;
}

// A record to sort: its prefix packed beside its offset.
struct SortItem {
  uint64_t high;
  uint32_t low;
  uint32_t offset;
};
static_assert(sizeof(SortItem) == 16, "kRecordOverhead counts 16 bytes");

// Byte `d` (0..11) of an item's prefix.
uint8_t PrefixByte(const SortItem& it, int d) {
  return d < 8 ? static_cast<uint8_t>(it.high >> (56 - 8 * d))
               : static_cast<uint8_t>(it.low >> (24 - 8 * (d - 8)));
}

// Record order on items: prefixes, then whole bytes where they tie.
struct ItemLess {
  const uint8_t* base;
  bool operator()(const SortItem& a, const SortItem& b) const {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return CompareBytes(BodyOf(base + a.offset), BodyOf(base + b.offset)) < 0;
  }
};

// Below this many items a bucket is sorted by comparison.
constexpr size_t kRadixCutoff = 64;

// Sorts [first, last), whose prefixes agree before byte `d`: an in-place
// distribution by byte d into 256 buckets (a byte every item shares is
// skipped), each bucket sorted the same way by the next byte; small
// buckets, and items whose whole prefixes agree, are sorted by ItemLess.
void RadixSortItems(SortItem* first, SortItem* last, int d,
                    const uint8_t* base) {
  size_t count[256];
  for (;; ++d) {
    const size_t n = static_cast<size_t>(last - first);
    if (n < kRadixCutoff || d == 12) {
      std::sort(first, last, ItemLess{base});
      return;
    }
    std::fill(std::begin(count), std::end(count), size_t{0});
    for (const SortItem* p = first; p < last; ++p) ++count[PrefixByte(*p, d)];
    if (count[PrefixByte(*first, d)] != n) break;
  }
  // next[b]: where bucket b's next unplaced item goes; end[b]: its end.
  size_t next[256], end[256];
  size_t at = 0;
  for (int b = 0; b < 256; ++b) {
    next[b] = at;
    at += count[b];
    end[b] = at;
  }
  for (int b = 0; b < 256; ++b) {
    while (next[b] < end[b]) {
      SortItem v = first[next[b]];
      int vb = PrefixByte(v, d);
      while (vb != b) {
        std::swap(v, first[next[vb]++]);
        vb = PrefixByte(v, d);
      }
      first[next[b]++] = v;
    }
  }
  size_t begin = 0;
  for (int b = 0; b < 256; ++b) {
    if (end[b] - begin > 1) {
      RadixSortItems(first + begin, first + end[b], d + 1, base);
    }
    begin = end[b];
  }
}

// Sorts the records at `offsets` (into `base`) by their prefixes, then by
// whole bytes where the prefixes tie.
void SortRecords(const uint8_t* base, std::vector<uint32_t>* offsets) {
  std::vector<SortItem> items(offsets->size());
  for (size_t i = 0; i < items.size(); ++i) {
    const RecordPrefix p(base + (*offsets)[i]);
    items[i] = SortItem{p.high, p.low, (*offsets)[i]};
  }
  RadixSortItems(items.data(), items.data() + items.size(), 0, base);
  for (size_t i = 0; i < items.size(); ++i) (*offsets)[i] = items[i].offset;
}

// Records read back, handed from the drain's worker to the caller.
struct RecordBatch {
  std::vector<uint8_t> bytes;  // whole records, one after another, in
  size_t size = 0;             // the first `size` bytes

  void Append(const uint8_t* records, size_t n) {
    if (bytes.size() - size < n) {
      bytes.resize(std::max(size + n, SpillSorter::kDrainBatchBytes));
    }
    std::memcpy(bytes.data() + size, records, n);
    size += n;
  }
};

// The drain's worker: reads every run into batches until they end, an
// error or a cancel; the queue is closed at the end whatever happens, and
// nothing escapes the thread.
class RunFeeder {
 public:
  explicit RunFeeder(BatchQueue<RecordBatch>& queue) : queue_(queue) {}

  void Run(const std::function<Status(
               const std::function<Status(const uint8_t*, size_t)>&)>& read) {
    try {
      batch_ = queue_.TakeFree();
      if (batch_ != nullptr) {
        status_ =
            read([this](const uint8_t* r, size_t n) { return Take(r, n); });
      }
      if (status_.ok() && batch_ != nullptr && batch_->size != 0) {
        queue_.Push(std::move(batch_));
      }
    } catch (const std::bad_alloc&) {
      status_ = Status::Internal("out of memory reading sorted runs");
    }
    queue_.Close();
  }
  const Status& status() const { return status_; }

 private:
  // Whole records, length first.
  Status Take(const uint8_t* records, size_t n) {
    batch_->Append(records, n);
    if (batch_->size >= SpillSorter::kDrainBatchBytes) {
      queue_.Push(std::move(batch_));
      batch_ = queue_.TakeFree();
      if (batch_ == nullptr) return Status::Internal("drain cancelled");
    }
    return Status::Ok();
  }

  BatchQueue<RecordBatch>& queue_;
  std::unique_ptr<RecordBatch> batch_;
  Status status_;
};

// A worker reading records into batches for the caller (a RunFeeder on
// its own thread) and the caller's cursor over them; cancelled and joined
// when destroyed.
class DrainFeed {
 public:
  using Read = std::function<Status(
      const std::function<Status(const uint8_t*, size_t)>&)>;

  explicit DrainFeed(Read read)
      : queue_(SpillSorter::kDrainBatches),
        feeder_(queue_),
        read_(std::move(read)) {}
  ~DrainFeed() {
    queue_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  DrainFeed(const DrainFeed&) = delete;
  DrainFeed& operator=(const DrainFeed&) = delete;

  // False when no thread can be had.
  bool Start() {
    try {
      thread_ = std::thread([this] { feeder_.Run(read_); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  // Moves to the next record; false after the last (or once cancelled).
  bool Next() {
    if (batch_ != nullptr) {
      pos_ += kLengthBytes + LengthAt(batch_->bytes.data() + pos_);
      if (pos_ < batch_->size) return true;
      Recycle();
    }
    while ((batch_ = queue_.Pop()) != nullptr) {
      pos_ = 0;
      if (batch_->size != 0) return true;
      Recycle();
    }
    return false;
  }
  // The current record, length first.
  const uint8_t* record() const { return batch_->bytes.data() + pos_; }
  void Cancel() { queue_.Cancel(); }
  // Waits for the worker; what it met.
  Status Finish() {
    if (thread_.joinable()) thread_.join();
    return feeder_.status();
  }

 private:
  void Recycle() {
    batch_->size = 0;
    queue_.Recycle(std::move(batch_));
  }

  BatchQueue<RecordBatch> queue_;
  RunFeeder feeder_;
  Read read_;
  std::thread thread_;
  std::unique_ptr<RecordBatch> batch_;  // the caller's current batch
  size_t pos_ = 0;
};

// Emits the records of two feeds merged (each in order), then waits for
// both; the first failure is returned.
Status MergeFeeds(DrainFeed& a, DrainFeed& b,
                  const std::function<Status(std::string_view)>& emit) {
  Status st;
  bool more_a = a.Next(), more_b = b.Next();
  while (more_a || more_b) {
    const bool from_a =
        more_a &&
        (!more_b || CompareBytes(BodyOf(a.record()), BodyOf(b.record())) <= 0);
    DrainFeed& f = from_a ? a : b;
    st = emit(BodyOf(f.record()));
    if (!st.ok()) break;
    (from_a ? more_a : more_b) = f.Next();
  }
  if (!st.ok()) {
    a.Cancel();
    b.Cancel();
  }
  const Status status_a = a.Finish();
  const Status status_b = b.Finish();
  HVQ_RETURN_IF_ERROR(st);
  HVQ_RETURN_IF_ERROR(status_a);
  return status_b;
}

}  // namespace

Result<int> OpenSpillFile() {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) {
    return Status::FromErrno("cannot create a temporary file", errno);
  }
  const int fd = ::dup(::fileno(f));
  std::fclose(f);
  if (fd < 0) return Status::FromErrno("cannot keep a temporary file", errno);
  return fd;
}

SpillFile& SpillFile::operator=(SpillFile&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Status SpillFile::Open() {
  Close();
  HVQ_ASSIGN_OR_RETURN(fd_, OpenSpillFile());
  return Status::Ok();
}

void SpillFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status SpillFile::WriteAt(uint64_t offset, const void* data, size_t n,
                          const char* what) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t w =
        ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      return Status::FromErrno(std::string("cannot write ") + what, errno);
    }
    done += static_cast<size_t>(w);
  }
  return Status::Ok();
}

Status SpillFile::ReadAt(uint64_t offset, void* data, size_t n,
                         const char* what) const {
  uint8_t* p = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t got =
        ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return Status::FromErrno(std::string("cannot read ") + what, errno);
    }
    if (got == 0) {
      return Status::IoError(std::string(what) +
                             ": the temporary file ends early");
    }
    done += static_cast<size_t>(got);
  }
  return Status::Ok();
}

// Streams the records of one run through a fixed buffer; a record longer
// than the buffer gets a buffer of its own size while it is current.
class SpillSorter::RunReader {
 public:
  RunReader(int fd, const Run& run)
      : fd_(fd), next_(run.offset), end_(run.offset + run.bytes) {}

  // Moves to the next record; false at the end of the run.
  Result<bool> Next() {
    pos_ += current_;
    current_ = 0;
    if (pos_ + kLengthBytes > fill_) HVQ_RETURN_IF_ERROR(Refill(kLengthBytes));
    if (pos_ == fill_) return false;
    if (pos_ + kLengthBytes > fill_) return Truncated();
    const size_t n = kLengthBytes + LengthAt(buffer_.data() + pos_);
    if (pos_ + n > fill_) HVQ_RETURN_IF_ERROR(Refill(n));
    if (pos_ + n > fill_) return Truncated();
    current_ = n;
    prefix_ = RecordPrefix(buffer_.data() + pos_);
    return true;
  }
  // Moves past every whole record buffered (reading when none is) and
  // returns them, back to back; none at the end of the run.
  Result<std::pair<const uint8_t*, size_t>> NextRecords() {
    HVQ_ASSIGN_OR_RETURN(bool more, Next());
    if (!more) return std::pair<const uint8_t*, size_t>(nullptr, 0);
    size_t end = pos_ + current_;
    while (end + kLengthBytes <= fill_) {
      const size_t n = kLengthBytes + LengthAt(buffer_.data() + end);
      if (n > fill_ - end) break;
      end += n;
    }
    current_ = end - pos_;
    return std::pair<const uint8_t*, size_t>(buffer_.data() + pos_, current_);
  }
  // The current record, length first (valid until the next call of Next).
  const uint8_t* record() const { return buffer_.data() + pos_; }
  const RecordPrefix& prefix() const { return prefix_; }

 private:
  static Status Truncated() {
    return Status::IoError("a sorted run on disk ends inside a record");
  }

  // Keeps the unread bytes and reads until `want` of them are buffered or
  // the run ends.
  Status Refill(size_t want) {
    const size_t kept = fill_ - pos_;
    if (kept != 0) std::memmove(buffer_.data(), buffer_.data() + pos_, kept);
    pos_ = 0;
    fill_ = kept;
    const size_t size = std::max(kReadBuffer, want);
    if (buffer_.size() != size) buffer_.resize(size);
    while (fill_ < buffer_.size() && next_ < end_) {
      const size_t n = static_cast<size_t>(
          std::min<uint64_t>(buffer_.size() - fill_, end_ - next_));
      ssize_t got =
          ::pread(fd_, buffer_.data() + fill_, n, static_cast<off_t>(next_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Status::FromErrno("cannot read a sorted run", errno);
      if (got == 0) return Truncated();
      fill_ += static_cast<size_t>(got);
      next_ += static_cast<uint64_t>(got);
    }
    return Status::Ok();
  }

  int fd_;
  uint64_t next_;
  uint64_t end_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  size_t fill_ = 0;
  size_t current_ = 0;
  RecordPrefix prefix_;
};

SpillSorter::SpillSorter(size_t memory_budget)
    : half_budget_(std::max<size_t>(
          std::min<size_t>(memory_budget, size_t{1} << 30) / 2, 1)) {}

SpillSorter::~SpillSorter() { Reset(); }

void SpillSorter::Reset() {
  (void)JoinWorker();
  file_.Close();
  filling_ = Half{};
  spilling_ = Half{};
  runs_.clear();
  file_end_ = 0;
  count_ = 0;
  in_order_ = true;
  last_.clear();
  last_.shrink_to_fit();
  worker_status_ = Status::Ok();
}

Status SpillSorter::Add(std::string_view s) {
  if (s.size() > UINT32_MAX - kLengthBytes) {
    return Status::InvalidArgument("string too long to sort");
  }
  const uint32_t n = static_cast<uint32_t>(s.size());
  std::vector<uint8_t>& arena = filling_.arena;
  if (in_order_ && count_ != 0) {
    // The string before: this half's last, else the one kept at the spill.
    const std::string_view before =
        filling_.offsets.empty()
            ? std::string_view(reinterpret_cast<const char*>(last_.data()),
                               last_.size())
            : BodyOf(arena.data() + filling_.offsets.back());
    in_order_ = CompareBytes(before, s) <= 0;
  }
  filling_.offsets.push_back(static_cast<uint32_t>(arena.size()));
  const size_t at = arena.size();
  arena.resize(at + kLengthBytes + n);
  std::memcpy(arena.data() + at, &n, kLengthBytes);
  if (n != 0) std::memcpy(arena.data() + at + kLengthBytes, s.data(), n);
  ++count_;
  if (arena.size() + filling_.offsets.size() * kRecordOverhead >=
      half_budget_) {
    return SpillRun();
  }
  return Status::Ok();
}

Status SpillSorter::JoinWorker() {
  if (worker_.joinable()) worker_.join();
  return worker_status_;
}

// Runs on the worker: nothing may escape it, so an allocation that fails
// becomes the worker's error.
void SpillSorter::SpillOnWorker(bool sorted) {
  try {
    worker_status_ = WriteRun(sorted);
  } catch (const std::bad_alloc&) {
    worker_status_ = Status::Internal("out of memory writing a sorted run");
  }
}

Status SpillSorter::WriteRun(bool sorted) {
  const uint8_t* base = spilling_.arena.data();
  if (!sorted) SortRecords(base, &spilling_.offsets);
  std::vector<uint8_t> out;
  out.reserve(std::min(spilling_.arena.size(), kReadBuffer));
  const uint64_t start = file_end_;
  for (uint32_t off : spilling_.offsets) {
    HVQ_RETURN_IF_ERROR(
        AppendToFile(out, base + off, kLengthBytes + LengthAt(base + off)));
  }
  HVQ_RETURN_IF_ERROR(FlushToFile(out));
  runs_.push_back(Run{start, file_end_ - start});
  ++runs_spilled_;
  spilling_.Clear();
  return Status::Ok();
}

Status SpillSorter::AppendToFile(std::vector<uint8_t>& out,
                                 const uint8_t* records, size_t n) {
  out.insert(out.end(), records, records + n);
  if (out.size() < kReadBuffer) return Status::Ok();
  return FlushToFile(out);
}

Status SpillSorter::FlushToFile(std::vector<uint8_t>& out) {
  HVQ_RETURN_IF_ERROR(
      file_.WriteAt(file_end_, out.data(), out.size(), "a sorted run"));
  file_end_ += out.size();
  out.clear();
  return Status::Ok();
}

Status SpillSorter::SpillRun() {
  HVQ_RETURN_IF_ERROR(JoinWorker());
  if (filling_.offsets.empty()) return Status::Ok();
  if (!file_.is_open()) HVQ_RETURN_IF_ERROR(file_.Open());
  if (in_order_) {
    const std::string_view last =
        BodyOf(filling_.arena.data() + filling_.offsets.back());
    last_.assign(last.begin(), last.end());
  }
  std::swap(filling_, spilling_);
  const bool sorted = in_order_;
  try {
    worker_ = std::thread(&SpillSorter::SpillOnWorker, this, sorted);
  } catch (const std::system_error&) {
    return WriteRun(sorted);  // no thread to be had: sort here
  }
  return Status::Ok();
}

// Merges sorted runs: a binary min-heap of the readers that hold a record,
// by their records; the reader with the smallest is at the root and sinks
// back into place as it moves on (one sift a record).
class SpillSorter::RunMerge {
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
  // The smallest record, length first (valid until Advance).
  const uint8_t* top() const { return readers_[heap_[0]].record(); }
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

Status SpillSorter::MergeRuns(size_t first, size_t n, const TakeRecords& take) {
  std::vector<RunReader> readers;
  readers.reserve(n);
  for (size_t i = 0; i < n; ++i)
    readers.emplace_back(file_.fd(), runs_[first + i]);
  RunMerge merge(&readers);
  HVQ_RETURN_IF_ERROR(merge.Start());
  while (!merge.done()) {
    const uint8_t* r = merge.top();
    HVQ_RETURN_IF_ERROR(take(r, kLengthBytes + LengthAt(r)));
    HVQ_RETURN_IF_ERROR(merge.Advance());
  }
  return Status::Ok();
}

Status SpillSorter::ReduceRuns() {
  std::vector<uint8_t> out;
  while (runs_.size() > kMaxFanIn) {
    // Just enough of the oldest runs that one merge then takes them all.
    const size_t group = std::min(kMaxFanIn, runs_.size() - kMaxFanIn + 1);
    const uint64_t start = file_end_;
    HVQ_RETURN_IF_ERROR(MergeRuns(0, group, [&](const uint8_t* r, size_t n) {
      return AppendToFile(out, r, n);
    }));
    HVQ_RETURN_IF_ERROR(FlushToFile(out));
    runs_.erase(runs_.begin(), runs_.begin() + group);
    runs_.push_back(Run{start, file_end_ - start});
  }
  return Status::Ok();
}

Status SpillSorter::ReadRuns(const TakeRecords& take) {
  if (in_order_) {
    // The runs follow each other in order: one pass over the file.
    RunReader reader(file_.fd(), Run{0, file_end_});
    while (true) {
      HVQ_ASSIGN_OR_RETURN(auto records, reader.NextRecords());
      if (records.second == 0) return Status::Ok();
      HVQ_RETURN_IF_ERROR(take(records.first, records.second));
    }
  }
  return MergeRuns(0, runs_.size(), take);
}

Status SpillSorter::DrainRuns(const Emit& emit) {
  if (!in_order_ && runs_.size() >= kSplitMerge) {
    // Two workers each merge half the runs; this thread merges the two.
    const size_t half = runs_.size() / 2;
    DrainFeed low([this, half](const TakeRecords& take) {
      return MergeRuns(0, half, take);
    });
    DrainFeed high([this, half](const TakeRecords& take) {
      return MergeRuns(half, runs_.size() - half, take);
    });
    if (low.Start() && high.Start()) return MergeFeeds(low, high, emit);
  }
  DrainFeed feed([this](const TakeRecords& take) { return ReadRuns(take); });
  if (!feed.Start()) {
    // No thread to be had: read here.
    return ReadRuns([&](const uint8_t* r, size_t n) -> Status {
      for (const uint8_t* end = r + n; r < end;
           r += kLengthBytes + LengthAt(r)) {
        HVQ_RETURN_IF_ERROR(emit(BodyOf(r)));
      }
      return Status::Ok();
    });
  }
  Status st;
  while (st.ok() && feed.Next()) st = emit(BodyOf(feed.record()));
  if (!st.ok()) feed.Cancel();
  const Status fed = feed.Finish();
  HVQ_RETURN_IF_ERROR(st);
  return fed;
}

Status SpillSorter::Drain(const Emit& emit) {
  Status st = JoinWorker();
  if (st.ok() && runs_.empty()) {
    // Everything fits: sort in place (unless already in order).
    const uint8_t* base = filling_.arena.data();
    if (!in_order_) SortRecords(base, &filling_.offsets);
    for (uint32_t off : filling_.offsets) {
      st = emit(BodyOf(base + off));
      if (!st.ok()) break;
    }
  } else if (st.ok()) {
    st = SpillRun();
    if (st.ok()) st = JoinWorker();
    filling_ = Half{};
    spilling_ = Half{};
    if (st.ok() && !in_order_) st = ReduceRuns();
    if (st.ok()) st = DrainRuns(emit);
  }
  Reset();
  return st;
}

}  // namespace hvq

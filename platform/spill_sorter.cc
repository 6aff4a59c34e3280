// Sorting byte strings in bounded memory; contract in spill_sorter.h.
#include "platform/spill_sorter.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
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
#include "platform/positioned_io.h"
#include "platform/short_copy.h"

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
    const uint32_t n = LengthAt(record);
    const uint8_t* body = record + kLengthBytes;
    if (n >= 12) {
      high = LoadBigEndian64(body);
      low = LoadBigEndian32(body + 8);
    } else if (n >= 8) {
      high = LoadBigEndian64(body);
      for (uint32_t i = 8; i < n; ++i) low |= uint32_t{body[i]} << (88 - 8 * i);
    } else {
      for (uint32_t i = 0; i < n; ++i)
        high |= uint64_t{body[i]} << (56 - 8 * i);
    }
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

// Buckets of fewer items are left to the final insertion sort.
constexpr size_t kRadixCutoff = 32;

// Groups [first, last), whose prefixes agree before byte `d`, by their
// prefixes: an in-place distribution by byte d into 256 buckets (a byte
// every item shares is skipped), each bucket distributed the same way by
// the next byte. Buckets smaller than kRadixCutoff are left as they are
// (every item in a bucket sorts before the next bucket's), items whose
// whole prefixes agree are sorted by ItemLess.
void DistributeItems(SortItem* first, SortItem* last, int d,
                     const uint8_t* base) {
  size_t count[256];
  for (;; ++d) {
    const size_t n = static_cast<size_t>(last - first);
    if (n < kRadixCutoff) return;
    if (d == 12) {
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
    if (end[b] - begin >= kRadixCutoff) {
      DistributeItems(first + begin, first + end[b], d + 1, base);
    }
    begin = end[b];
  }
}

// Sorts [first, last) by ItemLess, moving each item back past the larger
// ones before it: quick where items lie near their places.
void InsertionSortItems(SortItem* first, SortItem* last, const uint8_t* base) {
  const ItemLess less{base};
  for (SortItem* i = first + 1; i < last; ++i) {
    if (!less(*i, i[-1])) continue;
    const SortItem v = *i;
    SortItem* j = i;
    do {
      *j = j[-1];
      --j;
    } while (j > first && less(v, j[-1]));
    *j = v;
  }
}

// Sorts the records at `offsets` (into `base`) by their prefixes, then by
// whole bytes where the prefixes tie.
void SortRecords(const uint8_t* base, std::vector<uint32_t>* offsets) {
  std::vector<SortItem> items(offsets->size());
  // Bits set in every prefix and in none: the leading bytes all items
  // share are known without counting them.
  uint64_t high_and = ~uint64_t{0}, high_or = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const RecordPrefix p(base + (*offsets)[i]);
    items[i] = SortItem{p.high, p.low, (*offsets)[i]};
    high_and &= p.high;
    high_or |= p.high;
  }
  const uint64_t varying = high_and ^ high_or;
  const int shared = varying == 0 ? 8 : std::countl_zero(varying) / 8;
  SortItem* first = items.data();
  DistributeItems(first, first + items.size(), shared, base);
  if (!items.empty()) InsertionSortItems(first, first + items.size(), base);
  for (size_t i = 0; i < items.size(); ++i) (*offsets)[i] = items[i].offset;
}

// Records read back: whole records, one after another, in the first
// `size` bytes.
struct RecordBatch {
  std::vector<uint8_t> bytes;
  size_t size = 0;

  void Append(const uint8_t* records, size_t n) {
    if (bytes.size() - size < n) {
      bytes.resize(std::max(size + n, SpillSorter::kDrainBatchBytes));
    }
    CopyShort(bytes.data() + size, records, n);
    size += n;
  }
};

// Strings for the consumer, handed over kDrainViews at a time, and before
// the records they point into are reused.
class Views {
 public:
  using Emit = std::function<Status(std::span<const std::string_view>)>;

  explicit Views(const Emit& emit) : emit_(emit) {
    views_.reserve(SpillSorter::kDrainViews);
  }
  // Adds the body of `record`; true once the views are full (Flush them).
  bool Add(const uint8_t* record) {
    views_.push_back(BodyOf(record));
    return views_.size() >= SpillSorter::kDrainViews;
  }
  // Adds every record of `records` (`n` bytes), handing over as they fill.
  Status AddAll(const uint8_t* records, size_t n) {
    for (const uint8_t* end = records + n; records < end;
         records += kLengthBytes + LengthAt(records)) {
      if (Add(records)) HVQ_RETURN_IF_ERROR(Flush());
    }
    return Status::Ok();
  }
  Status Flush() {
    if (views_.empty()) return Status::Ok();
    Status st = emit_(views_);
    views_.clear();
    return st;
  }

 private:
  const Emit& emit_;
  std::vector<std::string_view> views_;
};

}  // namespace

namespace spill_detail {

// Where records read back go: appended to a batch that is handed on
// whenever it holds `flush_at` bytes or more (Flush), and at the end
// (Close).
class RecordOut {
 public:
  virtual ~RecordOut() = default;
  // Appends whole records (length first), `n` bytes of them back to back;
  // true once the batch should be handed on.
  bool Append(const uint8_t* records, size_t n) {
    batch_->Append(records, n);
    return batch_->size >= flush_at_;
  }
  // Hands the batch on and starts another.
  virtual Status Flush() = 0;
  // Hands on what is left; nothing is appended after.
  virtual Status Close() { return Flush(); }

 protected:
  explicit RecordOut(size_t flush_at) : flush_at_(flush_at) {}

  RecordBatch* batch_ = nullptr;

 private:
  size_t flush_at_;
};

}  // namespace spill_detail

namespace {

using spill_detail::RecordOut;

// Records appended at the end of a spill file, kReadBuffer at a time.
class FileOut : public RecordOut {
 public:
  FileOut(SpillFile& file, uint64_t* file_end)
      : RecordOut(SpillSorter::kReadBuffer), file_(file), file_end_(*file_end) {
    batch_ = &batch_storage_;
  }
  Status Flush() override {
    HVQ_RETURN_IF_ERROR(file_.WriteAt(file_end_, batch_storage_.bytes.data(),
                                      batch_storage_.size, "a sorted run"));
    file_end_ += batch_storage_.size;
    batch_storage_.size = 0;
    return Status::Ok();
  }

 private:
  SpillFile& file_;
  uint64_t& file_end_;
  RecordBatch batch_storage_;
};

// Records handed straight to the consumer as views (when no worker can be
// had).
class ViewOut : public RecordOut {
 public:
  explicit ViewOut(const Views::Emit& emit)
      : RecordOut(SpillSorter::kDrainBatchBytes), views_(emit) {
    batch_ = &batch_storage_;
  }
  Status Flush() override {
    HVQ_RETURN_IF_ERROR(
        views_.AddAll(batch_storage_.bytes.data(), batch_storage_.size));
    HVQ_RETURN_IF_ERROR(views_.Flush());
    batch_storage_.size = 0;
    return Status::Ok();
  }

 private:
  Views views_;
  RecordBatch batch_storage_;
};

// Records handed from the drain's worker to the caller in the batches of a
// queue.
class FeedOut : public RecordOut {
 public:
  explicit FeedOut(BatchQueue<RecordBatch>& queue)
      : RecordOut(SpillSorter::kDrainBatchBytes), queue_(queue) {}

  // Takes the first batch to fill.
  Status Start() { return Take(); }
  Status Flush() override {
    queue_.Push(std::move(owned_));
    return Take();
  }
  Status Close() override {
    if (owned_->size != 0) queue_.Push(std::move(owned_));
    return Status::Ok();
  }

 private:
  Status Take() {
    owned_ = queue_.TakeFree();
    if (owned_ == nullptr) return Status::Internal("drain cancelled");
    batch_ = owned_.get();
    return Status::Ok();
  }

  BatchQueue<RecordBatch>& queue_;
  std::unique_ptr<RecordBatch> owned_;
};

// The drain's worker: reads records into batches until they end, an error
// or a cancel; the queue is closed at the end whatever happens, and nothing
// escapes the thread.
class RunFeeder {
 public:
  using Read = std::function<Status(RecordOut&)>;

  explicit RunFeeder(BatchQueue<RecordBatch>& queue) : queue_(queue) {}

  void Run(const Read& read) {
    try {
      FeedOut out(queue_);
      status_ = out.Start();
      if (status_.ok()) status_ = read(out);
      if (status_.ok()) status_ = out.Close();
    } catch (const std::bad_alloc&) {
      status_ = Status::Internal("out of memory reading sorted runs");
    }
    queue_.Close();
  }
  const Status& status() const { return status_; }

 private:
  BatchQueue<RecordBatch>& queue_;
  Status status_;
};

// A worker reading records into batches for the caller (a RunFeeder on
// its own thread) and the caller's cursor over them; cancelled and joined
// when destroyed.
class DrainFeed {
 public:
  explicit DrainFeed(RunFeeder::Read read)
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
  // Moves to the next record of the current batch; false when the batch
  // has no more (its records stay valid until Load).
  bool Advance() {
    pos_ += kLengthBytes + LengthAt(batch_->bytes.data() + pos_);
    return pos_ < batch_->size;
  }
  // Gives the current batch back (if any) and moves to the first record of
  // the next; false after the last (or once cancelled).
  bool Load() {
    if (batch_ != nullptr) Recycle();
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
  RunFeeder::Read read_;
  std::thread thread_;
  std::unique_ptr<RecordBatch> batch_;  // the caller's current batch
  size_t pos_ = 0;
};

// Hands every record of `feed`, from its current one on, to `views`.
Status PassFeed(DrainFeed& feed, Views& views) {
  do {
    do {
      if (views.Add(feed.record())) HVQ_RETURN_IF_ERROR(views.Flush());
    } while (feed.Advance());
    HVQ_RETURN_IF_ERROR(views.Flush());
  } while (feed.Load());
  return Status::Ok();
}

// One of the two feeds the caller merges: its current record's prefix
// kept beside it.
struct MergeSide {
  explicit MergeSide(DrainFeed& f) : feed(f) {}

  // Moves to the first record.
  void Load() {
    more = feed.Load();
    if (more) prefix = RecordPrefix(feed.record());
  }
  // Hands the current record to `views` and moves on.
  Status Take(Views& views) {
    if (views.Add(feed.record())) HVQ_RETURN_IF_ERROR(views.Flush());
    if (feed.Advance()) {
      prefix = RecordPrefix(feed.record());
      return Status::Ok();
    }
    HVQ_RETURN_IF_ERROR(views.Flush());  // before the batch is reused
    Load();
    return Status::Ok();
  }

  DrainFeed& feed;
  RecordPrefix prefix;
  bool more = false;
};

// Hands the records of two feeds (each in order) to `views` merged.
Status MergeFeedRecords(DrainFeed& a, DrainFeed& b, Views& views) {
  MergeSide x(a), y(b);
  x.Load();
  y.Load();
  while (x.more && y.more) {
    const bool from_x = !RecordLess(y.prefix, b.record(), x.prefix, a.record());
    HVQ_RETURN_IF_ERROR((from_x ? x : y).Take(views));
  }
  if (x.more) return PassFeed(a, views);
  if (y.more) return PassFeed(b, views);
  return Status::Ok();
}

// Emits the records of two feeds merged, then waits for both; the first
// failure is returned.
Status MergeFeeds(DrainFeed& a, DrainFeed& b, const Views::Emit& emit) {
  Views views(emit);
  Status st = MergeFeedRecords(a, b, views);
  if (st.ok()) st = views.Flush();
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
  size_t done = 0;
  if (const int err = PwriteAll(fd_, data, n, offset, &done); err != 0) {
    return Status::FromErrno(std::string("cannot write ") + what, err);
  }
  return Status::Ok();
}

Status SpillFile::ReadAt(uint64_t offset, void* data, size_t n,
                         const char* what) const {
  size_t done = 0;
  if (const int err = PreadFull(fd_, data, n, offset, &done); err != 0) {
    return Status::FromErrno(std::string("cannot read ") + what, err);
  }
  if (done < n) {
    return Status::IoError(std::string(what) +
                           ": the temporary file ends early");
  }
  return Status::Ok();
}

// Streams the records of one run through a fixed buffer; a record longer
// than the buffer gets a buffer of its own size while it is current.
class SpillSorter::RunReader {
 public:
  RunReader(int fd, const Run& run)
      : fd_(fd),
        next_(run.offset),
        end_(run.offset + run.bytes),
        in_memory_(run.memory != nullptr) {
    if (in_memory_) {
      data_ = run.memory;
      fill_ = static_cast<size_t>(run.bytes);
      next_ = end_;
    }
  }

  // Moves to the next record; false at the end of the run, or on an error
  // (status() names it).
  bool Next() {
    pos_ += current_;
    const size_t left = fill_ - pos_;
    if (left >= kLengthBytes) {
      const size_t n = kLengthBytes + LengthAt(data_ + pos_);
      if (n <= left) {
        current_ = n;
        return true;
      }
    }
    current_ = 0;
    return NextAfterRefill();
  }
  // Moves past every whole record buffered (reading when none is) and sets
  // `records` to them, `n` bytes back to back; false as Next().
  // Moves past the whole records buffered (reading when none is), as many
  // as come within `limit` bytes (one at least), and sets `records` to
  // them, `n` bytes back to back; false as Next().
  bool NextRecords(size_t limit, const uint8_t** records, size_t* n) {
    if (!Next()) return false;
    size_t end = pos_ + current_;
    const size_t stop =
        std::max(end, fill_ - pos_ > limit ? pos_ + limit : fill_);
    while (stop - end >= kLengthBytes) {
      const size_t size = kLengthBytes + LengthAt(data_ + end);
      if (size > stop - end) break;
      end += size;
    }
    current_ = end - pos_;
    *records = data_ + pos_;
    *n = current_;
    return true;
  }
  // The current record, length first (valid until the next call of Next),
  // and its size.
  const uint8_t* record() const { return data_ + pos_; }
  size_t record_size() const { return current_; }
  // OK unless reading failed.
  const Status& status() const { return status_; }

 private:
  bool NextAfterRefill() {
    if (!Refill(kLengthBytes)) return false;
    if (pos_ == fill_) return false;
    if (fill_ - pos_ < kLengthBytes) return Fail(Truncated());
    const size_t n = kLengthBytes + LengthAt(data_ + pos_);
    if (n > fill_ - pos_ && !Refill(n)) return false;
    if (n > fill_ - pos_) return Fail(Truncated());
    current_ = n;
    return true;
  }
  static Status Truncated() {
    return Status::IoError("a sorted run on disk ends inside a record");
  }
  bool Fail(Status st) {
    status_ = std::move(st);
    return false;
  }

  // Keeps the unread bytes and reads until `want` of them are buffered or
  // the run ends (a run in memory has all its bytes already); false on an
  // error.
  bool Refill(size_t want) {
    if (in_memory_) return true;
    const size_t kept = fill_ - pos_;
    if (kept != 0) std::memmove(buffer_.data(), buffer_.data() + pos_, kept);
    pos_ = 0;
    fill_ = kept;
    const size_t size = std::max(kReadBuffer, want);
    if (buffer_.size() != size) buffer_.resize(size);
    data_ = buffer_.data();
    const size_t n = static_cast<size_t>(
        std::min<uint64_t>(buffer_.size() - fill_, end_ - next_));
    size_t got = 0;
    const int err = PreadFull(fd_, buffer_.data() + fill_, n, next_, &got);
    fill_ += got;
    next_ += got;
    if (err != 0) {
      return Fail(Status::FromErrno("cannot read a sorted run", err));
    }
    if (got < n) return Fail(Truncated());
    return true;
  }

  int fd_;
  uint64_t next_;
  uint64_t end_;
  bool in_memory_;
  std::vector<uint8_t> buffer_;
  const uint8_t* data_ = nullptr;  // the buffered bytes (buffer_ or memory)
  size_t pos_ = 0;
  size_t fill_ = 0;
  size_t current_ = 0;
  Status status_;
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
  spilled_ = false;
  file_end_ = 0;
  count_ = 0;
  in_order_ = true;
  last_.clear();
  last_.shrink_to_fit();
  worker_status_ = Status::Ok();
}

Status SpillSorter::Add(std::string_view s) { return Add(s, {}); }

Status SpillSorter::Add(std::string_view head, std::string_view tail) {
  if (head.size() > UINT32_MAX - kLengthBytes ||
      tail.size() > UINT32_MAX - kLengthBytes - head.size()) {
    return Status::InvalidArgument("string too long to sort");
  }
  const uint32_t n = static_cast<uint32_t>(head.size() + tail.size());
  Half& h = filling_;
  const size_t at = h.used;
  if (h.arena.size() - at < kLengthBytes + n) {
    h.arena.resize(std::max(at + kLengthBytes + n, 2 * h.arena.size()));
  }
  uint8_t* record = h.arena.data() + at;
  std::memcpy(record, &n, kLengthBytes);
  CopyShort(record + kLengthBytes, head.data(), head.size());
  CopyShort(record + kLengthBytes + head.size(), tail.data(), tail.size());
  if (in_order_ && count_ != 0) {
    // The string before: this half's last, else the one kept at the spill.
    const std::string_view before =
        h.offsets.empty()
            ? std::string_view(reinterpret_cast<const char*>(last_.data()),
                               last_.size())
            : BodyOf(h.arena.data() + h.offsets.back());
    in_order_ = CompareBytes(before, BodyOf(record)) <= 0;
  }
  h.offsets.push_back(static_cast<uint32_t>(at));
  h.used = at + kLengthBytes + n;
  ++count_;
  if (h.used + h.offsets.size() * kRecordOverhead >= half_budget_) {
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
  const uint64_t start = file_end_;
  FileOut out(file_, &file_end_);
  for (uint32_t off : spilling_.offsets) {
    if (out.Append(base + off, kLengthBytes + LengthAt(base + off))) {
      HVQ_RETURN_IF_ERROR(out.Flush());
    }
  }
  HVQ_RETURN_IF_ERROR(out.Close());
  runs_.push_back(Run{start, file_end_ - start});
  ++runs_spilled_;
  spilling_.Clear();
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
  spilled_ = true;
  const bool sorted = in_order_;
  try {
    worker_ = std::thread(&SpillSorter::SpillOnWorker, this, sorted);
  } catch (const std::system_error&) {
    return WriteRun(sorted);  // no thread to be had: sort here
  }
  return Status::Ok();
}

// Merges sorted runs: a binary min-heap of the readers that hold a record,
// each item carrying its record's prefix so that most comparisons read no
// record; the smallest is at the root and sinks back into place as its
// reader moves on (one sift a record).
class SpillSorter::RunMerge {
 public:
  explicit RunMerge(std::vector<RunReader>* readers) : readers_(*readers) {}

  // Appends every record of the readers to `out`, in order.
  Status MergeInto(RecordOut& out) {
    heap_.reserve(readers_.size());
    for (uint32_t i = 0; i < readers_.size(); ++i) {
      if (readers_[i].Next()) {
        heap_.push_back(ItemOf(i));
      } else {
        HVQ_RETURN_IF_ERROR(readers_[i].status());
      }
    }
    for (size_t k = heap_.size(); k-- > 0;) SiftDown(k);
    while (!heap_.empty()) {
      RunReader& top = readers_[heap_[0].reader];
      if (out.Append(top.record(), top.record_size())) {
        HVQ_RETURN_IF_ERROR(out.Flush());
      }
      if (top.Next()) {
        heap_[0] = ItemOf(heap_[0].reader);
      } else {
        HVQ_RETURN_IF_ERROR(top.status());
        heap_[0] = heap_.back();
        heap_.pop_back();
        if (heap_.empty()) break;
      }
      SiftDown(0);
    }
    return Status::Ok();
  }

 private:
  struct Item {
    uint64_t high;
    uint32_t low;
    uint32_t reader;
  };

  Item ItemOf(uint32_t reader) const {
    const RecordPrefix p(readers_[reader].record());
    return Item{p.high, p.low, reader};
  }
  bool Less(const Item& a, const Item& b) const {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return CompareBytes(BodyOf(readers_[a.reader].record()),
                        BodyOf(readers_[b.reader].record())) < 0;
  }
  // Moves the item at `at` down past every smaller child.
  void SiftDown(size_t at) {
    const size_t n = heap_.size();
    const Item v = heap_[at];
    while (true) {
      size_t child = 2 * at + 1;
      if (child >= n) break;
      if (child + 1 < n && Less(heap_[child + 1], heap_[child])) ++child;
      if (!Less(heap_[child], v)) break;
      heap_[at] = heap_[child];
      at = child;
    }
    heap_[at] = v;
  }

  std::vector<RunReader>& readers_;
  std::vector<Item> heap_;
};

Status SpillSorter::MergeRuns(size_t first, size_t n, RecordOut& out) {
  std::vector<RunReader> readers;
  readers.reserve(n);
  for (size_t i = 0; i < n; ++i)
    readers.emplace_back(file_.fd(), runs_[first + i]);
  RunMerge merge(&readers);
  return merge.MergeInto(out);
}

Status SpillSorter::ReduceRuns() {
  while (runs_.size() > kMaxFanIn) {
    // Just enough of the oldest runs that one merge then takes them all.
    const size_t group = std::min(kMaxFanIn, runs_.size() - kMaxFanIn + 1);
    const uint64_t start = file_end_;
    FileOut out(file_, &file_end_);
    HVQ_RETURN_IF_ERROR(MergeRuns(0, group, out));
    HVQ_RETURN_IF_ERROR(out.Close());
    runs_.erase(runs_.begin(), runs_.begin() + group);
    runs_.push_back(Run{start, file_end_ - start});
  }
  return Status::Ok();
}

Status SpillSorter::ReadRuns(RecordOut& out) {
  if (!in_order_) return MergeRuns(0, runs_.size(), out);
  // The runs follow each other in order: one pass over the file, then the
  // run kept in memory.
  std::vector<Run> passes = {Run{0, file_end_}};
  if (!runs_.empty() && runs_.back().memory != nullptr) {
    passes.push_back(runs_.back());
  }
  for (const Run& run : passes) {
    RunReader reader(file_.fd(), run);
    const uint8_t* records;
    size_t n;
    while (reader.NextRecords(kReadBuffer, &records, &n)) {
      if (out.Append(records, n)) HVQ_RETURN_IF_ERROR(out.Flush());
    }
    HVQ_RETURN_IF_ERROR(reader.status());
  }
  return Status::Ok();
}

Status SpillSorter::DrainRuns(const BatchEmit& emit) {
  if (!in_order_ && runs_.size() >= kSplitMerge) {
    // Two workers each merge half the runs; this thread merges the two.
    const size_t half = runs_.size() / 2;
    DrainFeed low(
        [this, half](RecordOut& out) { return MergeRuns(0, half, out); });
    DrainFeed high([this, half](RecordOut& out) {
      return MergeRuns(half, runs_.size() - half, out);
    });
    if (low.Start() && high.Start()) return MergeFeeds(low, high, emit);
  }
  DrainFeed feed([this](RecordOut& out) { return ReadRuns(out); });
  if (!feed.Start()) {
    // No thread to be had: read here.
    ViewOut out(emit);
    HVQ_RETURN_IF_ERROR(ReadRuns(out));
    return out.Close();
  }
  Views views(emit);
  Status st = feed.Load() ? PassFeed(feed, views) : Status::Ok();
  if (!st.ok()) feed.Cancel();
  const Status fed = feed.Finish();
  HVQ_RETURN_IF_ERROR(st);
  return fed;
}

Status SpillSorter::Drain(const std::function<Status(std::string_view)>& emit) {
  return DrainBatches([&](std::span<const std::string_view> strings) {
    for (std::string_view s : strings) HVQ_RETURN_IF_ERROR(emit(s));
    return Status::Ok();
  });
}

void SpillSorter::KeepLastRun() {
  if (filling_.offsets.empty()) return;
  // The half spilled before is written: its storage takes the records.
  Half& to = spilling_;
  if (to.arena.size() < filling_.used) to.arena.resize(filling_.used);
  to.used = 0;
  for (uint32_t off : filling_.offsets) {
    const uint8_t* r = filling_.arena.data() + off;
    const size_t n = kLengthBytes + LengthAt(r);
    std::memcpy(to.arena.data() + to.used, r, n);
    to.used += n;
  }
  to.offsets.clear();
  runs_.push_back(Run{0, to.used, to.arena.data()});
  filling_ = Half{};
}

Status SpillSorter::DrainBatches(const BatchEmit& emit) {
  Status st;
  if (!spilled_) {
    // Everything fits: sort in place (unless already in order).
    const uint8_t* base = filling_.arena.data();
    if (!in_order_) SortRecords(base, &filling_.offsets);
    Views views(emit);
    for (uint32_t off : filling_.offsets) {
      if (views.Add(base + off)) st = views.Flush();
      if (!st.ok()) break;
    }
    if (st.ok()) st = views.Flush();
  } else {
    // The last half is sorted here while the worker may still be writing
    // the one before, and is merged from memory.
    if (!in_order_) SortRecords(filling_.arena.data(), &filling_.offsets);
    st = JoinWorker();
    if (st.ok()) KeepLastRun();
    if (st.ok() && !in_order_) st = ReduceRuns();
    if (st.ok()) st = DrainRuns(emit);
  }
  Reset();
  return st;
}

}  // namespace hvq

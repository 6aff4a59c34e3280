// Sorting byte strings in bounded memory; contract in spill_sorter.h.
#include "platform/spill_sorter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <queue>

namespace hvq {
namespace {

constexpr size_t kLengthBytes = sizeof(uint32_t);

uint32_t LengthAt(const uint8_t* record) {
  uint32_t n;
  std::memcpy(&n, record, kLengthBytes);
  return n;
}

std::string_view BodyOf(const uint8_t* record) {
  return std::string_view(reinterpret_cast<const char*>(record) + kLengthBytes,
                          LengthAt(record));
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
    return true;
  }
  std::string_view record() const { return BodyOf(buffer_.data() + pos_); }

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
};

SpillSorter::SpillSorter(size_t memory_budget)
    : budget_(std::clamp<size_t>(memory_budget, 1, size_t{1} << 30)) {}

SpillSorter::~SpillSorter() { Reset(); }

void SpillSorter::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  arena_.clear();
  arena_.shrink_to_fit();
  offsets_.clear();
  offsets_.shrink_to_fit();
  runs_.clear();
  file_end_ = 0;
  count_ = 0;
}

Status SpillSorter::Add(std::string_view s) {
  if (s.size() > UINT32_MAX - kLengthBytes) {
    return Status::InvalidArgument("string too long to sort");
  }
  const uint32_t n = static_cast<uint32_t>(s.size());
  offsets_.push_back(static_cast<uint32_t>(arena_.size()));
  const size_t at = arena_.size();
  arena_.resize(at + kLengthBytes + n);
  std::memcpy(arena_.data() + at, &n, kLengthBytes);
  if (n != 0) std::memcpy(arena_.data() + at + kLengthBytes, s.data(), n);
  ++count_;
  if (arena_.size() + offsets_.size() * sizeof(uint32_t) >= budget_) {
    return SpillRun();
  }
  return Status::Ok();
}

Status SpillSorter::WriteAt(uint64_t offset, const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w =
        ::pwrite(fd_, data + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Status::FromErrno("cannot write a sorted run", errno);
    done += static_cast<size_t>(w);
  }
  return Status::Ok();
}

Status SpillSorter::SpillRun() {
  if (offsets_.empty()) return Status::Ok();
  if (fd_ < 0) {
    HVQ_ASSIGN_OR_RETURN(fd_, OpenSpillFile());
  }
  const uint8_t* base = arena_.data();
  std::sort(offsets_.begin(), offsets_.end(), [base](uint32_t a, uint32_t b) {
    return BodyOf(base + a) < BodyOf(base + b);
  });
  std::vector<uint8_t> out;
  out.reserve(std::min(arena_.size(), kReadBuffer));
  const uint64_t start = file_end_;
  for (uint32_t off : offsets_) {
    const size_t n = kLengthBytes + LengthAt(base + off);
    out.insert(out.end(), base + off, base + off + n);
    if (out.size() >= kReadBuffer) {
      HVQ_RETURN_IF_ERROR(WriteAt(file_end_, out.data(), out.size()));
      file_end_ += out.size();
      out.clear();
    }
  }
  HVQ_RETURN_IF_ERROR(WriteAt(file_end_, out.data(), out.size()));
  file_end_ += out.size();
  runs_.push_back(Run{start, file_end_ - start});
  ++runs_spilled_;
  arena_.clear();
  offsets_.clear();
  return Status::Ok();
}

Status SpillSorter::MergeRuns(
    size_t first, size_t n,
    const std::function<Status(std::string_view)>& emit) {
  std::vector<RunReader> readers;
  readers.reserve(n);
  for (size_t i = 0; i < n; ++i) readers.emplace_back(fd_, runs_[first + i]);
  // Ties go to the earlier run, so equal strings keep no particular order
  // but the output is deterministic.
  auto greater = [&readers](size_t a, size_t b) {
    const std::string_view ra = readers[a].record();
    const std::string_view rb = readers[b].record();
    return rb < ra || (ra == rb && b < a);
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(greater)> heap(
      greater);
  for (size_t i = 0; i < n; ++i) {
    HVQ_ASSIGN_OR_RETURN(bool more, readers[i].Next());
    if (more) heap.push(i);
  }
  while (!heap.empty()) {
    const size_t i = heap.top();
    heap.pop();
    HVQ_RETURN_IF_ERROR(emit(readers[i].record()));
    HVQ_ASSIGN_OR_RETURN(bool more, readers[i].Next());
    if (more) heap.push(i);
  }
  return Status::Ok();
}

Status SpillSorter::Drain(const std::function<Status(std::string_view)>& emit) {
  Status st;
  if (runs_.empty()) {
    // Everything fits: sort in place.
    const uint8_t* base = arena_.data();
    std::sort(offsets_.begin(), offsets_.end(), [base](uint32_t a, uint32_t b) {
      return BodyOf(base + a) < BodyOf(base + b);
    });
    for (uint32_t off : offsets_) {
      st = emit(BodyOf(base + off));
      if (!st.ok()) break;
    }
    Reset();
    return st;
  }
  st = SpillRun();
  arena_.clear();
  arena_.shrink_to_fit();
  offsets_.clear();
  offsets_.shrink_to_fit();
  // Merge groups of the oldest runs into one run at the file's end until
  // a single merge can take them all.
  std::vector<uint8_t> out;
  while (st.ok() && runs_.size() > kMaxFanIn) {
    const uint64_t start = file_end_;
    st = MergeRuns(0, kMaxFanIn, [&](std::string_view s) -> Status {
      const uint32_t len = static_cast<uint32_t>(s.size());
      const size_t at = out.size();
      out.resize(at + kLengthBytes + len);
      std::memcpy(out.data() + at, &len, kLengthBytes);
      if (len != 0) std::memcpy(out.data() + at + kLengthBytes, s.data(), len);
      if (out.size() < kReadBuffer) return Status::Ok();
      HVQ_RETURN_IF_ERROR(WriteAt(file_end_, out.data(), out.size()));
      file_end_ += out.size();
      out.clear();
      return Status::Ok();
    });
    if (st.ok()) st = WriteAt(file_end_, out.data(), out.size());
    if (!st.ok()) break;
    file_end_ += out.size();
    out.clear();
    runs_.erase(runs_.begin(), runs_.begin() + kMaxFanIn);
    runs_.push_back(Run{start, file_end_ - start});
  }
  if (st.ok()) st = MergeRuns(0, runs_.size(), emit);
  Reset();
  return st;
}

}  // namespace hvq

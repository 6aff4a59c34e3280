// The row moves of one table's copy; see compact_row_moves.h.
#include "jet/compact/compact_row_moves.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "jet/page/byte_order.h"

namespace hvq::jet {
namespace {

constexpr size_t kPointerBytes = 8;  // from, to
// Bytes gathered before the sorted records of a spilled sort are written,
// and read at a time back.
constexpr size_t kChunk = 64 * 1024;

}  // namespace

RowMoves::RowMoves(size_t plans, size_t memory_budget)
    : record_size_(kPointerBytes + plans),
      sorter_(std::make_unique<SpillSorter>(memory_budget)),
      record_(record_size_) {}

RowMoves::~RowMoves() {
  if (fd_ >= 0) ::close(fd_);
}

RowMoves::RowMoves(RowMoves&& o) noexcept
    : record_size_(o.record_size_),
      sorter_(std::move(o.sorter_)),
      sorted_(o.sorted_),
      count_(o.count_),
      record_(std::move(o.record_)),
      kept_(std::move(o.kept_)),
      fd_(o.fd_),
      file_bytes_(o.file_bytes_) {
  o.fd_ = -1;
}

RowMoves& RowMoves::operator=(RowMoves&& o) noexcept {
  if (this == &o) return *this;
  if (fd_ >= 0) ::close(fd_);
  record_size_ = o.record_size_;
  sorter_ = std::move(o.sorter_);
  sorted_ = o.sorted_;
  count_ = o.count_;
  record_ = std::move(o.record_);
  kept_ = std::move(o.kept_);
  fd_ = o.fd_;
  file_bytes_ = o.file_bytes_;
  o.fd_ = -1;
  return *this;
}

Status RowMoves::Add(uint32_t from, uint32_t to,
                     const std::vector<uint8_t>& checks) {
  if (sorted_) return Status::Internal("a row move added after sorting");
  StoreU32Be(record_.data(), from);
  StoreU32Be(record_.data() + 4, to);
  std::copy_n(checks.begin(),
              std::min(checks.size(), record_size_ - kPointerBytes),
              record_.begin() + kPointerBytes);
  ++count_;
  return sorter_->Add(std::string_view(
      reinterpret_cast<const char*>(record_.data()), record_.size()));
}

Status RowMoves::Sort() {
  if (sorted_) return Status::Ok();
  sorted_ = true;
  if (sorter_->runs_spilled() != 0) {
    HVQ_ASSIGN_OR_RETURN(fd_, OpenSpillFile());
  }
  Status st = sorter_->Drain([this](std::string_view r) {
    return Keep(reinterpret_cast<const uint8_t*>(r.data()));
  });
  if (st.ok()) st = FlushChunk();
  sorter_.reset();
  return st;
}

// Appends one sorted record; with a file, writes the chunk once it is full.
Status RowMoves::Keep(const uint8_t* record) {
  kept_.insert(kept_.end(), record, record + record_size_);
  if (fd_ < 0 || kept_.size() < kChunk) return Status::Ok();
  return FlushChunk();
}

Status RowMoves::FlushChunk() {
  if (fd_ < 0) return Status::Ok();
  size_t done = 0;
  while (done < kept_.size()) {
    ssize_t w = ::pwrite(fd_, kept_.data() + done, kept_.size() - done,
                         static_cast<off_t>(file_bytes_ + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Status::FromErrno("cannot write the row moves", errno);
    done += static_cast<size_t>(w);
  }
  file_bytes_ += kept_.size();
  kept_.clear();
  return Status::Ok();
}

RowMoves::Reader::Reader(const RowMoves& moves) : moves_(moves) {}

Result<bool> RowMoves::Reader::Next(RowMove* move) {
  const size_t n = moves_.record_size_;
  if (!moves_.sorted_) return Status::Internal("row moves read unsorted");
  const uint8_t* record = nullptr;
  if (moves_.fd_ < 0) {
    if (next_ + n > moves_.kept_.size()) return false;
    record = moves_.kept_.data() + next_;
    next_ += n;
  } else {
    if (pos_ + n > fill_) {
      if (next_ >= moves_.file_bytes_) return false;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(
          std::max<size_t>(kChunk / n, 1) * n, moves_.file_bytes_ - next_));
      buffer_.resize(want);
      size_t got_all = 0;
      while (got_all < want) {
        ssize_t got =
            ::pread(moves_.fd_, buffer_.data() + got_all, want - got_all,
                    static_cast<off_t>(next_ + got_all));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
          return Status::FromErrno("cannot read the row moves", errno);
        if (got == 0) {
          return Status::IoError("the row moves on disk end inside a record");
        }
        got_all += static_cast<size_t>(got);
      }
      next_ += want;
      pos_ = 0;
      fill_ = want;
      if (fill_ < n) {
        return Status::IoError("the row moves on disk end inside a record");
      }
    }
    record = buffer_.data() + pos_;
    pos_ += n;
  }
  move->from = LoadU32Be(record);
  move->to = LoadU32Be(record + 4);
  move->checks = record + kPointerBytes;
  return true;
}

}  // namespace hvq::jet

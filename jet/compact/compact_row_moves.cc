// The row moves of one table's copy; see compact_row_moves.h.
#include "jet/compact/compact_row_moves.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "jet/page/byte_order.h"

namespace hvq::jet {
namespace {

// Collects row moves as fixed-size records (big-endian from and to, then one check byte per plan)
// in a spill sorter, and after sorting walks them back in the sorter's order. Sort must come after
// every Add and before any Reader; it drains the sorter once and then frees it. When the sorter
// spilled runs to disk, the sorted records go to a file in chunks; otherwise they all stay in
// memory in kept_.
constexpr size_t kPointerBytes = 8;  // from, to
// Bytes gathered before the sorted records of a spilled sort are written,
// and read at a time back.
constexpr size_t kChunk = 64 * 1024;

}  // namespace

// Each record is 8 pointer bytes plus one byte per plan; with 3 plans a record is 11 bytes.
RowMoves::RowMoves(size_t plans, size_t memory_budget)
    : record_size_(kPointerBytes + plans),
      sorter_(std::make_unique<SpillSorter>(memory_budget)),
      record_(record_size_) {}

Status RowMoves::Add(uint32_t from, uint32_t to,
                     const std::vector<uint8_t>& checks) {
  if (sorted_) return Status::Internal("a row move added after sorting");
  StoreU32Be(record_.data(), from);
  StoreU32Be(record_.data() + 4, to);
  // Only the first record_size_ - 8 check bytes are copied; bytes past a shorter `checks` keep
  // what record_ held before.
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
  // The file is opened only when the sorter spilled, so Keep and FlushChunk write to disk only
  // then.
  if (sorter_->runs_spilled() != 0) HVQ_RETURN_IF_ERROR(file_.Open());
  Status st = sorter_->Drain([this](std::string_view r) {
    return Keep(reinterpret_cast<const uint8_t*>(r.data()));
  });
  // Writes the last, partial chunk; without a file it does nothing.
  if (st.ok()) st = FlushChunk();
  sorter_.reset();
  return st;
}

// Appends one sorted record; with a file, writes the chunk once it is full.
Status RowMoves::Keep(const uint8_t* record) {
  kept_.insert(kept_.end(), record, record + record_size_);
  if (!file_.is_open() || kept_.size() < kChunk) return Status::Ok();
  return FlushChunk();
}

Status RowMoves::FlushChunk() {
  if (!file_.is_open()) return Status::Ok();
  HVQ_RETURN_IF_ERROR(
      file_.WriteAt(file_bytes_, kept_.data(), kept_.size(), "the row moves"));
  file_bytes_ += kept_.size();
  kept_.clear();
  return Status::Ok();
}

RowMoves::Reader::Reader(const RowMoves& moves) : moves_(moves) {}

Result<bool> RowMoves::Reader::Next(RowMove* move) {
  const size_t n = moves_.record_size_;
  if (!moves_.sorted_) return Status::Internal("row moves read unsorted");
  const uint8_t* record = nullptr;
  if (!moves_.file_.is_open()) {
    if (next_ + n > moves_.kept_.size()) return false;
    record = moves_.kept_.data() + next_;
    next_ += n;
  } else {
    if (pos_ + n > fill_) {
      if (next_ >= moves_.file_bytes_) return false;
      // Reads whole records only, at least one: with 11-byte records, 65536 / 11 = 5957 records
      // (65527 bytes), or fewer if less is left.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(
          std::max<size_t>(kChunk / n, 1) * n, moves_.file_bytes_ - next_));
      buffer_.resize(want);
      HVQ_RETURN_IF_ERROR(
          moves_.file_.ReadAt(next_, buffer_.data(), want, "the row moves"));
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
  // With a file, `checks` points into buffer_, which the next refill overwrites.
  move->checks = record + kPointerBytes;
  return true;
}

}  // namespace hvq::jet

// The old -> new row pointers of one table's copy, in bounded memory: what
// stage 6 needs to move the source's index entries to the rows' new places.
//
// The copier adds one move per copied row: the slot that lists the row in
// the source and the row's new place (both RowPointer::ToU32()), and one
// check byte per index plan (kKeyAsStored or kKeyNotCovered for a plan
// keeping the source's keys, 0 for the others). Each move is a record
//   u32 from (big-endian) | u32 to (big-endian) | one byte per plan
// gathered in a SpillSorter, so the records' byte order is the order by
// `from` (then `to`). Sort() drains them once, in that order, into a
// buffer, or, when the sorter spilled, into an unlinked temporary file;
// a reader walks them front to back, as many times as needed.
//
// Memory: the sort budget while the copy runs (records beyond it spill to
// a temporary file as sorted runs), the sorter's merge buffers (at most
// 4 MiB) and drain batches (512 KiB) during Sort(), and one read buffer of 64
// KiB per reader; never more than the budget for the sorted moves, whatever the
// number of rows.
#ifndef HVQ_JET_COMPACT_COMPACT_ROW_MOVES_H_
#define HVQ_JET_COMPACT_COMPACT_ROW_MOVES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/spill_sorter.h"
#include "platform/status.h"

namespace hvq::jet {

// Memory for a table's row moves before they spill to disk: runs of half
// of it, at about 34 bytes a move with two plans (record, length and sort
// overhead), about 60,000 moves a run; up to 64 runs (about 4 million
// moves) merge in one pass, beyond that the oldest runs are merged first.
inline constexpr size_t kRowMoveSortBudget = 4u << 20;
// Memory for the walked entries of one source index (stage 6).
inline constexpr size_t kWalkedEntrySortBudget = 4u << 20;

// Where a row went: the slot listing it in the source, its new place (both
// as ToU32()) and its check byte per index plan.
struct RowMove {
  uint32_t from = 0;
  uint32_t to = 0;
  const uint8_t* checks = nullptr;  // one byte per plan
};

class RowMoves {
 public:
  // `plans`: the check bytes of each move.
  RowMoves(size_t plans, size_t memory_budget);
  RowMoves(RowMoves&&) noexcept = default;
  RowMoves& operator=(RowMoves&&) noexcept = default;

  // `checks` holds one byte per plan. Only before Sort().
  Status Add(uint32_t from, uint32_t to, const std::vector<uint8_t>& checks);
  // Puts the moves in order of `from`; later calls do nothing.
  Status Sort();
  uint64_t size() const { return count_; }
  // Whether the moves went through a temporary file (for tests).
  bool spilled() const {
    return file_.is_open() ||
           (sorter_ != nullptr && sorter_->runs_spilled() != 0);
  }

  // Reads the sorted moves front to back.
  class Reader {
   public:
    explicit Reader(const RowMoves& moves);
    // The next move in order of `from`; false after the last one.
    Result<bool> Next(RowMove* move);

   private:
    const RowMoves& moves_;
    std::vector<uint8_t> buffer_;  // whole records from the file
    uint64_t next_ = 0;            // offset of the next record to read
    size_t pos_ = 0;               // in buffer_
    size_t fill_ = 0;
  };

 private:
  Status Keep(const uint8_t* record);
  Status FlushChunk();

  size_t record_size_;
  std::unique_ptr<SpillSorter> sorter_;  // until sorted
  bool sorted_ = false;
  uint64_t count_ = 0;
  std::vector<uint8_t> record_;  // the record being added
  std::vector<uint8_t> kept_;    // sorted records, or a chunk of them
  SpillFile file_;               // the sorted records, when spilled
  uint64_t file_bytes_ = 0;
};

}  // namespace hvq::jet

#endif  // HVQ_JET_COMPACT_COMPACT_ROW_MOVES_H_

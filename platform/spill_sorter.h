// Sorting byte strings in bounded memory.
//
// SpillSorter takes strings in any order and gives them back in ascending
// byte order (std::string's operator<, duplicates kept). Strings are held as
//   u32 length (native order) | bytes
// records in an arena. The budget is split in two halves: when the records
// of one half (counted with 20 bytes each for their offset and sort item)
// pass it, a worker thread sorts them and writes them as a run to an
// unlinked temporary file while the other half fills. Records are sorted
// by their first 12 bytes read as big-endian numbers, packed beside their
// offset; whole bytes are compared only where those tie. Strings that
// arrive in ascending order are never sorted: their runs follow each other
// in the file and are read back in one sequential pass. The last half is
// never spilled: Drain sorts it (beside the worker writing the half
// before) and reads it from memory as the last run. Otherwise Drain
// merges the runs, at most kMaxFanIn at a time: with more runs, the oldest
// are first merged into one longer run at the file's end, just enough of
// them that the last merge takes the rest (groups of kMaxFanIn beyond). The
// last pass over the file runs on a worker that hands the records over in
// batches, so `emit` runs beside the merge (from kSplitMerge runs, two
// workers each merge half the runs and the caller merges their two
// streams). Memory is therefore the budget plus, while draining, kMaxFanIn
// read buffers of kReadBuffer bytes (4 MiB), kDrainBatches batches of
// kDrainBatchBytes for each worker and kDrainViews views of the strings
// handed over, whatever the number of strings; one string longer than half
// the budget is held whole.
#ifndef HVQ_PLATFORM_SPILL_SORTER_H_
#define HVQ_PLATFORM_SPILL_SORTER_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace hvq {

namespace spill_detail {
class RecordOut;
}  // namespace spill_detail

// A temporary file for spilled data: a descriptor opened for reading and
// writing on a file that is already unlinked (gone when it is closed).
Result<int> OpenSpillFile();

// An OpenSpillFile descriptor, closed with the object; empty until Open().
class SpillFile {
 public:
  SpillFile() = default;
  ~SpillFile() { Close(); }
  SpillFile(SpillFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  SpillFile& operator=(SpillFile&& o) noexcept;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  Status Open();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close();
  // Writes all `n` bytes at `offset`; `what` names the data in errors.
  Status WriteAt(uint64_t offset, const void* data, size_t n, const char* what);
  // Reads exactly `n` bytes at `offset`; fewer (the file ends) is an error.
  Status ReadAt(uint64_t offset, void* data, size_t n, const char* what) const;

 private:
  int fd_ = -1;
};

// Aligned to a cache line: a sorter filled on one thread shares no line
// with what another thread touches (its object is written on every Add).
class alignas(64) SpillSorter {
 public:
  static constexpr size_t kMaxFanIn = 64;
  static constexpr size_t kReadBuffer = 64 * 1024;
  static constexpr size_t kDrainBatches = 4;
  static constexpr size_t kDrainBatchBytes = 128 * 1024;
  // From this many runs, two workers each merge half of them.
  static constexpr size_t kSplitMerge = 4;
  // Strings DrainBatches hands over at most at a time.
  static constexpr size_t kDrainViews = 4096;

  explicit SpillSorter(size_t memory_budget = 16u << 20);
  ~SpillSorter();
  SpillSorter(const SpillSorter&) = delete;
  SpillSorter& operator=(const SpillSorter&) = delete;

  Status Add(std::string_view s);
  // Adds the string `head` followed by `tail` (Add of the two joined).
  Status Add(std::string_view head, std::string_view tail);
  // Calls `emit` with every string in ascending order, then empties the
  // sorter. A non-OK status from `emit` stops the drain and is returned.
  Status Drain(const std::function<Status(std::string_view)>& emit);
  // The same, the strings handed over several at a time (at most
  // kDrainViews, in order); they stay valid only during the call.
  Status DrainBatches(
      const std::function<Status(std::span<const std::string_view>)>& emit);
  uint64_t size() const { return count_; }
  // Runs written to disk so far (for tests and figures).
  uint64_t runs_spilled() const { return runs_spilled_; }
  // True while every string so far came in ascending order (or repeated
  // the one before it).
  bool in_order() const { return in_order_; }

 private:
  // Records of a run: at `offset` in the file, or at `memory` (the last
  // half, never spilled).
  struct Run {
    uint64_t offset;
    uint64_t bytes;
    const uint8_t* memory = nullptr;
  };
  // Records of one half of the budget: the first `used` bytes of `arena`,
  // whose storage is kept when cleared.
  struct Half {
    std::vector<uint8_t> arena;
    size_t used = 0;
    std::vector<uint32_t> offsets;
    void Clear() {
      used = 0;
      offsets.clear();
    }
  };
  class RunReader;
  class RunMerge;
  using RecordOut = spill_detail::RecordOut;
  using BatchEmit = std::function<Status(std::span<const std::string_view>)>;

  // Hands the filling half to the worker (sorted there unless in order).
  Status SpillRun();
  // Sorts `spilling_` (unless `sorted`) and appends it as a run.
  Status WriteRun(bool sorted);
  // WriteRun on the worker; its result (or a failed allocation) is kept in
  // worker_status_.
  void SpillOnWorker(bool sorted);
  // Waits for the worker; its error, if any.
  Status JoinWorker();
  // Once the last half is sorted: its records, in order, as the last run,
  // held in the storage of the half spilled before.
  void KeepLastRun();
  // Merges runs_[first, first + n) in order into `out` (not closed).
  Status MergeRuns(size_t first, size_t n, RecordOut& out);
  // Merges the oldest runs into longer ones until at most kMaxFanIn remain.
  Status ReduceRuns();
  // Reads every run back in order into `out` (one pass when in order,
  // else a merge; not closed).
  Status ReadRuns(RecordOut& out);
  // ReadRuns on a worker (or, from kSplitMerge runs, two workers merging
  // half the runs each), `emit` called here with the strings.
  Status DrainRuns(const BatchEmit& emit);
  void Reset();

  size_t half_budget_;
  Half filling_;
  Half spilling_;  // owned by the worker while it runs
  std::thread worker_;
  Status worker_status_;
  SpillFile file_;
  std::vector<Run> runs_;
  bool spilled_ = false;  // a half went to the worker since the last drain
  uint64_t file_end_ = 0;
  uint64_t count_ = 0;
  uint64_t runs_spilled_ = 0;
  bool in_order_ = true;
  // While in order: the last string of the last half spilled.
  std::vector<uint8_t> last_;
};

}  // namespace hvq

#endif  // HVQ_PLATFORM_SPILL_SORTER_H_

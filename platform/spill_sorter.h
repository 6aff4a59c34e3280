// Sorting byte strings in bounded memory.
//
// SpillSorter takes strings in any order and gives them back in ascending
// byte order (std::string's operator<, duplicates kept). Strings are held as
//   u32 length (native order) | bytes
// records in an arena; when the arena and its offsets pass the memory
// budget they are sorted and written as a run to an unlinked temporary
// file. Drain merges the runs, at most kMaxFanIn at a time: with more runs,
// groups of kMaxFanIn are first merged into longer runs at the file's end.
// Memory is therefore the budget plus kMaxFanIn read buffers of
// kReadBuffer bytes (4 MiB), whatever the number of strings; one string
// longer than the budget is held whole.
#ifndef HVQ_PLATFORM_SPILL_SORTER_H_
#define HVQ_PLATFORM_SPILL_SORTER_H_

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace hvq {

// A temporary file for spilled data: a descriptor opened for reading and
// writing on a file that is already unlinked (gone when it is closed).
Result<int> OpenSpillFile();

class SpillSorter {
 public:
  static constexpr size_t kMaxFanIn = 64;
  static constexpr size_t kReadBuffer = 64 * 1024;

  explicit SpillSorter(size_t memory_budget = 16u << 20);
  ~SpillSorter();
  SpillSorter(const SpillSorter&) = delete;
  SpillSorter& operator=(const SpillSorter&) = delete;

  Status Add(std::string_view s);
  // Calls `emit` with every string in ascending order, then empties the
  // sorter. A non-OK status from `emit` stops the drain and is returned.
  Status Drain(const std::function<Status(std::string_view)>& emit);
  uint64_t size() const { return count_; }
  // Runs written to disk so far (for tests and figures).
  uint64_t runs_spilled() const { return runs_spilled_; }

 private:
  struct Run {
    uint64_t offset;
    uint64_t bytes;
  };
  class RunReader;

  Status SpillRun();
  Status WriteAt(uint64_t offset, const uint8_t* data, size_t n);
  // Merges runs_[first, first + n) in order, each record to `emit`.
  Status MergeRuns(size_t first, size_t n,
                   const std::function<Status(std::string_view)>& emit);
  void Reset();

  size_t budget_;
  std::vector<uint8_t> arena_;
  std::vector<uint32_t> offsets_;
  int fd_ = -1;
  std::vector<Run> runs_;
  uint64_t file_end_ = 0;
  uint64_t count_ = 0;
  uint64_t runs_spilled_ = 0;
};

}  // namespace hvq

#endif  // HVQ_PLATFORM_SPILL_SORTER_H_

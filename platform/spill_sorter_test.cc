#include "platform/spill_sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace hvq {
namespace {

// Strings of random length and bytes (zero and high bytes included), with
// a share of repeats and of prefixes of earlier strings.
std::vector<std::string> RandomStrings(size_t count, size_t max_length,
                                       uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t pick = rng() % 10;
    if (pick == 0 && !out.empty()) {
      out.push_back(out[rng() % out.size()]);
    } else if (pick == 1 && !out.empty()) {
      const std::string& s = out[rng() % out.size()];
      out.push_back(s.substr(0, s.empty() ? 0 : rng() % s.size()));
    } else {
      std::string s(rng() % (max_length + 1), '\0');
      for (char& c : s) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
      out.push_back(std::move(s));
    }
  }
  return out;
}

struct SortCase {
  const char* name;
  std::vector<std::string> input;
  size_t budget;
  bool spills;  // whether the budget forces runs to disk
};

std::vector<SortCase> SortCases() {
  std::vector<SortCase> cases;
  cases.push_back({"empty", {}, 1024, false});
  cases.push_back({"one empty string", {""}, 1024, false});
  cases.push_back({"in memory", RandomStrings(500, 40, 1), 1 << 20, false});
  cases.push_back(
      {"every string its own run", RandomStrings(40, 8, 2), 1, true});
  // More runs than one merge takes: merged in groups first.
  cases.push_back({"more runs than the fan-in",
                   RandomStrings(SpillSorter::kMaxFanIn * 5 + 3, 30, 3), 64,
                   true});
  // Records longer than a run reader's buffer.
  std::vector<std::string> long_ones = RandomStrings(30, 20, 4);
  for (int i = 0; i < 6; ++i) {
    long_ones.push_back(std::string(SpillSorter::kReadBuffer * 2 + i,
                                    static_cast<char>('a' + i % 3)));
  }
  cases.push_back(
      {"strings longer than the read buffer", long_ones, 4096, true});
  std::sort(long_ones.begin(), long_ones.end());
  cases.push_back({"strings longer than the read buffer, ascending", long_ones,
                   4096, true});
  // Thousands sharing their first 12 bytes and more, and thousands sharing
  // a few: sorted past the prefix by whole bytes.
  std::vector<std::string> shared = RandomStrings(3000, 10, 6);
  for (size_t i = 0; i < shared.size(); ++i) {
    shared[i] =
        (i % 2 == 0 ? std::string(14, '\x7f') : std::string("ab")) + shared[i];
  }
  cases.push_back({"long shared prefixes, in memory", shared, 1 << 20, false});
  cases.push_back({"long shared prefixes, spilled", shared, 4096, true});
  // Every string opens with the same ten bytes: sorted from the first
  // byte that differs anywhere.
  std::vector<std::string> common = RandomStrings(3000, 6, 9);
  for (std::string& c : common)
    c = std::string("\x7f\x01\x02\x03\x04\x05\x06\x07\x08\x09") + c;
  cases.push_back(
      {"one prefix shared by all, in memory", common, 1 << 20, false});
  cases.push_back({"one prefix shared by all, spilled", common, 4096, true});
  // In order already (repeats included): never sorted, the runs read back
  // in one pass; one string out of place at the end turns to merging.
  std::vector<std::string> ascending = RandomStrings(3000, 12, 5);
  std::sort(ascending.begin(), ascending.end());
  cases.push_back({"ascending, in memory", ascending, 1 << 20, false});
  cases.push_back({"ascending, spilled", ascending, 512, true});
  std::vector<std::string> late = ascending;
  late.push_back("");
  cases.push_back({"ascending then one low, spilled", late, 512, true});
  // Dozens of runs merged by two workers, each handing over several
  // batches, and more strings than one batch of views.
  cases.push_back({"many strings over many runs", RandomStrings(20000, 30, 7),
                   1 << 16, true});
  return cases;
}

// Drains `sorter` string by string, or a batch at a time (checking each
// batch's size), into `got`.
Status DrainAll(SpillSorter& sorter, bool batches,
                std::vector<std::string>* got) {
  if (!batches) {
    return sorter.Drain([&](std::string_view s) {
      got->emplace_back(s);
      return Status::Ok();
    });
  }
  return sorter.DrainBatches([&](std::span<const std::string_view> batch) {
    EXPECT_FALSE(batch.empty());
    EXPECT_LE(batch.size(), SpillSorter::kDrainViews);
    got->insert(got->end(), batch.begin(), batch.end());
    return Status::Ok();
  });
}

TEST(SpillSorterTest, DrainsInByteOrderWhateverTheBudget) {
  for (const SortCase& c : SortCases()) {
    for (bool batches : {false, true}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(batches ? "in batches" : "string by string");
      SpillSorter sorter(c.budget);
      for (const std::string& s : c.input) ASSERT_TRUE(sorter.Add(s).ok());
      EXPECT_EQ(sorter.size(), c.input.size());
      EXPECT_EQ(sorter.in_order(),
                std::is_sorted(c.input.begin(), c.input.end()));
      std::vector<std::string> got;
      Status st = DrainAll(sorter, batches, &got);
      ASSERT_TRUE(st.ok()) << st.ToString();
      std::vector<std::string> want = c.input;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
      EXPECT_EQ(sorter.runs_spilled() > 0, c.spills);
      EXPECT_EQ(sorter.size(), 0u);
    }
  }
}

TEST(SpillSorterTest, ReusableAfterDrain) {
  SpillSorter sorter(16);
  for (const char* round : {"cab", "zyx"}) {
    for (const char* p = round; *p; ++p) {
      ASSERT_TRUE(sorter.Add(std::string(40, *p)).ok());
    }
    std::string firsts;
    ASSERT_TRUE(sorter
                    .Drain([&](std::string_view s) {
                      firsts.push_back(s[0]);
                      return Status::Ok();
                    })
                    .ok());
    std::string want = round;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(firsts, want);
  }
}

TEST(SpillSorterTest, ErrorFromEmitStopsTheDrain) {
  for (size_t budget : {size_t{1} << 20, size_t{8}}) {
    SCOPED_TRACE(budget);
    SpillSorter sorter(budget);
    for (const char* s : {"d", "b", "a", "c"}) ASSERT_TRUE(sorter.Add(s).ok());
    std::string seen;
    Status st = sorter.Drain([&](std::string_view s) {
      seen += s;
      return s == "b" ? Status::IoError("output full") : Status::Ok();
    });
    EXPECT_EQ(st.code(), StatusCode::kIoError);
    EXPECT_EQ(seen, "ab");
  }
}

// A failing batch ends the drain: no batch after it, its error returned,
// also while workers are still reading runs.
TEST(SpillSorterTest, ErrorFromABatchStopsTheDrain) {
  const std::vector<std::string> input = RandomStrings(30000, 20, 8);
  for (size_t budget : {size_t{1} << 24, size_t{1} << 16}) {
    SCOPED_TRACE(budget);
    SpillSorter sorter(budget);
    for (const std::string& s : input) ASSERT_TRUE(sorter.Add(s).ok());
    int calls = 0;
    Status st = sorter.DrainBatches([&](std::span<const std::string_view>) {
      ++calls;
      return Status::IoError("output full");
    });
    EXPECT_EQ(st.code(), StatusCode::kIoError);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(sorter.size(), 0u);
  }
}

}  // namespace
}  // namespace hvq

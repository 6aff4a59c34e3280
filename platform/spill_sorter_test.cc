#include "platform/spill_sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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
  // In order already (repeats included): never sorted, the runs read back
  // in one pass; one string out of place at the end turns to merging.
  std::vector<std::string> ascending = RandomStrings(3000, 12, 5);
  std::sort(ascending.begin(), ascending.end());
  cases.push_back({"ascending, in memory", ascending, 1 << 20, false});
  cases.push_back({"ascending, spilled", ascending, 512, true});
  std::vector<std::string> late = ascending;
  late.push_back("");
  cases.push_back({"ascending then one low, spilled", late, 512, true});
  return cases;
}

TEST(SpillSorterTest, DrainsInByteOrderWhateverTheBudget) {
  for (const SortCase& c : SortCases()) {
    SCOPED_TRACE(c.name);
    SpillSorter sorter(c.budget);
    for (const std::string& s : c.input) ASSERT_TRUE(sorter.Add(s).ok());
    EXPECT_EQ(sorter.size(), c.input.size());
    EXPECT_EQ(sorter.in_order(),
              std::is_sorted(c.input.begin(), c.input.end()));
    std::vector<std::string> got;
    Status st = sorter.Drain([&](std::string_view s) {
      got.emplace_back(s);
      return Status::Ok();
    });
    ASSERT_TRUE(st.ok()) << st.ToString();
    std::vector<std::string> want = c.input;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(sorter.runs_spilled() > 0, c.spills);
    EXPECT_EQ(sorter.size(), 0u);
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

}  // namespace
}  // namespace hvq

// Bounded-memory index building: the sorter spills and merges runs into the
// entry order, and the streaming writer's pages parse back into the same
// entries, chained and rooted as a tree.
#include "jet/index/streaming_index_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace hvq::jet {
namespace {

std::vector<IndexEntry> RandomEntries(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<IndexEntry> out;
  for (size_t i = 0; i < n; ++i) {
    IndexEntry e;
    e.key.resize(1 + rng() % 12);
    for (auto& b : e.key) b = static_cast<uint8_t>(rng() % 4);  // many ties
    e.data_page = 1 + static_cast<uint32_t>(i / 100);
    e.data_row = static_cast<uint8_t>(i % 100);
    out.push_back(std::move(e));
  }
  return out;
}

// The order entries reach the sorter in.
enum class Arrival {
  kRandom,
  kAscending,         // never sorted: runs are read back one after another
  kAscendingThenLow,  // in order until the last entry, which sorts first
  kDescending,
  kRepeated,  // one entry over and over (equal entries count as in order)
};

struct SortCase {
  const char* name;
  size_t entries;
  size_t budget;  // small budgets force several spilled runs
  Arrival arrival;
};

std::vector<IndexEntry> Arriving(const SortCase& c) {
  std::vector<IndexEntry> in = RandomEntries(c.entries, 3);
  auto less = [](const IndexEntry& a, const IndexEntry& b) {
    return CompareIndexEntries(a, b) < 0;
  };
  switch (c.arrival) {
    case Arrival::kRandom:
      break;
    case Arrival::kAscending:
      std::sort(in.begin(), in.end(), less);
      break;
    case Arrival::kAscendingThenLow:
      std::sort(in.begin(), in.end(), less);
      if (!in.empty()) std::rotate(in.begin(), in.begin() + 1, in.end());
      break;
    case Arrival::kDescending:
      std::sort(in.begin(), in.end(), less);
      std::reverse(in.begin(), in.end());
      break;
    case Arrival::kRepeated:
      if (!in.empty()) in.assign(in.size(), in.front());
      break;
  }
  return in;
}

class SorterTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(SorterTest, DrainsInEntryOrder) {
  const SortCase& c = GetParam();
  std::vector<IndexEntry> in = Arriving(c);
  IndexEntrySorter sorter(c.budget);
  for (const auto& e : in) {
    ASSERT_TRUE(sorter.Add(e.key, e.data_page, e.data_row).ok());
  }
  const bool in_order = c.arrival == Arrival::kAscending ||
                        c.arrival == Arrival::kRepeated || c.entries < 2;
  EXPECT_EQ(sorter.in_order(), in_order);
  // Drained twice: a drained sorter takes new entries like a fresh one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<IndexEntry> out;
    ASSERT_TRUE(sorter
                    .Drain([&](const IndexEntry& e) {
                      out.push_back(e);
                      return Status::Ok();
                    })
                    .ok());
    std::vector<IndexEntry> want = in;
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
      return CompareIndexEntries(a, b) < 0;
    });
    ASSERT_EQ(out.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(out[i], want[i]) << i;
    EXPECT_EQ(sorter.size(), 0u);
    for (const auto& e : in) {
      ASSERT_TRUE(sorter.Add(e.key, e.data_page, e.data_row).ok());
    }
  }
}

// Drained into a writer, the entries make the pages a writer given each
// drained entry in turn makes (duplicates are refused by both).
TEST_P(SorterTest, DrainIntoWritesThePagesOfEachEntryAdded) {
  const SortCase& c = GetParam();
  const Format& f = FormatFor(JetVersion::kJet4);
  IndexEntrySorter into(c.budget), each(c.budget);
  for (const auto& e : Arriving(c)) {
    ASSERT_TRUE(into.Add(e.key, e.data_page, e.data_row).ok());
    ASSERT_TRUE(each.Add(e.key, e.data_page, e.data_row).ok());
  }
  uint32_t next_into = 100, next_each = 100;
  std::map<uint32_t, std::vector<uint8_t>> pages_into, pages_each;
  auto sink = [](std::map<uint32_t, std::vector<uint8_t>>* pages) {
    return [pages](uint32_t p, Bytes b) {
      (*pages)[p].assign(b.begin(), b.end());
      return Status::Ok();
    };
  };
  StreamingIndexWriter w_into(
      f, 7, [&]() -> Result<uint32_t> { return next_into++; },
      sink(&pages_into));
  StreamingIndexWriter w_each(
      f, 7, [&]() -> Result<uint32_t> { return next_each++; },
      sink(&pages_each));
  const Status st_into = into.DrainInto(w_into);
  const Status st_each =
      each.Drain([&](const IndexEntry& e) { return w_each.Add(e); });
  ASSERT_EQ(st_into.code(), st_each.code()) << st_into.ToString();
  EXPECT_EQ(into.size(), 0u);
  if (!st_into.ok()) {
    EXPECT_EQ(c.arrival, Arrival::kRepeated);
    return;
  }
  auto root_into = w_into.Finish();
  auto root_each = w_each.Finish();
  ASSERT_TRUE(root_into.ok() && root_each.ok());
  EXPECT_EQ(*root_into, *root_each);
  EXPECT_TRUE(pages_into == pages_each);
}

// In memory and spilled; spilled, the runs are read on a worker that is
// still handing batches over when the consumer stops (30,000 entries are
// several batches).
TEST(SorterErrorTest, AnErrorFromTheConsumerStopsTheDrain) {
  for (size_t budget : {size_t{1} << 20, size_t{4096}}) {
    IndexEntrySorter sorter(budget);
    for (const auto& e : RandomEntries(30000, 7)) {
      ASSERT_TRUE(sorter.Add(e.key, e.data_page, e.data_row).ok());
    }
    size_t seen = 0;
    Status st = sorter.Drain([&](const IndexEntry&) {
      return ++seen == 10 ? Status::Internal("stop") : Status::Ok();
    });
    EXPECT_EQ(st.code(), StatusCode::kInternal) << budget;
    EXPECT_EQ(seen, 10u) << budget;
  }
}

// The sort memory of a table's indexes: a few get the per-index cap, more
// share the table budget, and many get the floor each.
TEST(IndexSortBudgetTest, SplitsTheTableBudget) {
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    size_t indexes;
    size_t each;
  };
  const Case cases[] = {
      {0, 8 * kMiB},         {1, 8 * kMiB}, {2, 8 * kMiB},
      {3, 8 * kMiB},         {4, 6 * kMiB}, {6, 4 * kMiB},
      {16, kMiB + kMiB / 2}, {24, kMiB},    {30, kMiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IndexSortBudget(c.indexes), c.each) << c.indexes << " indexes";
  }
  // Up to the floor, the indexes of a table never hold more than the table
  // budget between them.
  for (size_t n = 1; n <= 24; ++n) {
    EXPECT_LE(n * IndexSortBudget(n), 24 * kMiB) << n << " indexes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, SorterTest,
    ::testing::Values(
        SortCase{"Empty", 0, 1 << 20, Arrival::kRandom},
        SortCase{"RandomInMemory", 5000, 1 << 20, Arrival::kRandom},
        SortCase{"RandomSpilled", 5000, 4096, Arrival::kRandom},
        SortCase{"AscendingInMemory", 5000, 1 << 20, Arrival::kAscending},
        SortCase{"AscendingSpilled", 5000, 4096, Arrival::kAscending},
        SortCase{"AscendingThenLowInMemory", 5000, 1 << 20,
                 Arrival::kAscendingThenLow},
        SortCase{"AscendingThenLowSpilled", 5000, 4096,
                 Arrival::kAscendingThenLow},
        SortCase{"DescendingSpilled", 5000, 4096, Arrival::kDescending},
        SortCase{"RepeatedSpilled", 5000, 4096, Arrival::kRepeated}),
    [](const auto& info) { return std::string(info.param.name); });

class StreamingWriterTest : public ::testing::TestWithParam<JetVersion> {};

// The pages a writer under test takes (numbered from 100) and writes.
struct PageStore {
  std::map<uint32_t, std::vector<uint8_t>> pages;
  uint32_t next = 100;

  PageAllocator Allocator() {
    return [this]() -> Result<uint32_t> { return next++; };
  }
  PageSink Sink() {
    return [this](uint32_t p, Bytes b) {
      if (pages.count(p) != 0) return Status::Internal("page written twice");
      pages[p].assign(b.begin(), b.end());
      return Status::Ok();
    };
  }
};

TEST_P(StreamingWriterTest, PagesFormAChainedTreeHoldingEveryEntry) {
  const Format& f = FormatFor(GetParam());
  for (size_t n : {size_t{0}, size_t{3}, size_t{20000}}) {
    SCOPED_TRACE(n);
    std::vector<IndexEntry> in = RandomEntries(n, 5);
    std::sort(in.begin(), in.end(), [](const auto& a, const auto& b) {
      return CompareIndexEntries(a, b) < 0;
    });
    PageStore store;
    const std::map<uint32_t, std::vector<uint8_t>>& pages = store.pages;
    uint32_t& next = store.next;
    StreamingIndexWriter w(f, 7, store.Allocator(), store.Sink());
    for (const auto& e : in) ASSERT_TRUE(w.Add(e).ok());
    auto root = w.Finish();
    ASSERT_TRUE(root.ok()) << root.status().ToString();
    // Descend the leftmost path to the first leaf.
    uint32_t page = *root;
    int depth = 0;
    while (true) {
      auto parsed = ParseIndexPage(f, pages.at(page), page);
      ASSERT_TRUE(parsed.ok()) << parsed.status().ToString();
      EXPECT_EQ(parsed->parent_page, 7u);
      if (parsed->leaf) break;
      ASSERT_LT(++depth, 10);
      page = parsed->entries.empty() ? parsed->tail_page
                                     : parsed->entries[0].child_page;
    }
    if (n == 20000) {
      EXPECT_GE(depth, 1);
    }
    // Follow the leaf chain and collect every entry.
    std::vector<IndexEntry> got;
    uint32_t prev = 0;
    for (int hops = 0; page != 0 && hops < 100000; ++hops) {
      auto parsed = ParseIndexPage(f, pages.at(page), page);
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(parsed->prev_page, prev);
      for (auto& e : parsed->entries) {
        e.child_page = 0;
        got.push_back(e);
      }
      prev = page;
      page = parsed->next_page;
    }
    ASSERT_EQ(got.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(got[i], in[i]) << i;
    // Fed the same entries as sort bytes, the writer writes the same pages.
    PageStore from_bytes;
    StreamingIndexWriter wb(f, 7, from_bytes.Allocator(), from_bytes.Sink());
    for (const auto& e : in) ASSERT_TRUE(wb.AddSortBytes(e.SortBytes()).ok());
    auto root_bytes = wb.Finish();
    ASSERT_TRUE(root_bytes.ok());
    EXPECT_EQ(*root_bytes, *root);
    EXPECT_TRUE(from_bytes.pages == pages);
    // Out-of-order or repeated input is refused, in the first leaf and
    // after leaves were written.
    if (n >= 2) {
      StreamingIndexWriter bad(
          f, 7, [&]() -> Result<uint32_t> { return next++; },
          [&](uint32_t, Bytes) { return Status::Ok(); });
      ASSERT_TRUE(bad.Add(in[1]).ok());
      EXPECT_FALSE(bad.Add(in[0]).ok());
      StreamingIndexWriter late(
          f, 7, [&]() -> Result<uint32_t> { return next++; },
          [&](uint32_t, Bytes) { return Status::Ok(); });
      for (const auto& e : in) ASSERT_TRUE(late.Add(e).ok());
      EXPECT_FALSE(late.Add(in[n - 1]).ok());
      EXPECT_FALSE(late.Add(in[n / 2]).ok());
      EXPECT_FALSE(late.AddSortBytes(in[n / 2].SortBytes()).ok());
    }
  }
}

// TryAppend takes only an entry that goes on the open leaf after its last
// one; a writer fed through it, AddSortBytes taking what it refuses, writes
// the pages of a writer fed by AddSortBytes alone.
TEST_P(StreamingWriterTest, TryAppendTakesOnlyWhatFollowsOnTheOpenLeaf) {
  const Format& f = FormatFor(GetParam());
  std::vector<IndexEntry> in = RandomEntries(20000, 11);
  std::sort(in.begin(), in.end(), [](const auto& a, const auto& b) {
    return CompareIndexEntries(a, b) < 0;
  });
  PageStore direct, tried;
  StreamingIndexWriter wd(f, 7, direct.Allocator(), direct.Sink());
  StreamingIndexWriter wt(f, 7, tried.Allocator(), tried.Sink());
  size_t refused = 0;
  for (const auto& e : in) {
    const std::vector<uint8_t> bytes = e.SortBytes();
    ASSERT_TRUE(wd.AddSortBytes(bytes).ok());
    if (!wt.TryAppend(bytes)) {
      ++refused;
      ASSERT_TRUE(wt.AddSortBytes(bytes).ok());
    }
  }
  auto root_d = wd.Finish();
  auto root_t = wt.Finish();
  ASSERT_TRUE(root_d.ok() && root_t.ok());
  EXPECT_EQ(*root_t, *root_d);
  EXPECT_TRUE(tried.pages == direct.pages);
  // Refused: the first entry, and the first entry of every later leaf.
  size_t leaves = 0;
  for (const auto& [number, page] : tried.pages) {
    leaves += page[0] == static_cast<uint8_t>(PageType::kIndexLeaf);
  }
  EXPECT_EQ(refused, leaves);
  EXPECT_GT(leaves, 1u);

  // On a writer holding in[1]: what is refused leaves it as it was.
  PageStore one;
  StreamingIndexWriter w(f, 7, one.Allocator(), one.Sink());
  ASSERT_TRUE(w.AddSortBytes(in[1].SortBytes()).ok());
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } refusals[] = {
      {"the last entry again", in[1].SortBytes()},
      {"an entry before the last", in[0].SortBytes()},
      {"no key", {0, 0, 1, 2}},
      {"larger than a page",
       std::vector<uint8_t>(IndexPageCapacity(f) + 1, 0xFF)},
  };
  for (const auto& r : refusals) EXPECT_FALSE(w.TryAppend(r.bytes)) << r.what;
  EXPECT_TRUE(w.TryAppend(in[2].SortBytes()));
  auto root = w.Finish();
  ASSERT_TRUE(root.ok());
  auto leaf = ParseIndexPage(f, one.pages.at(*root), *root);
  ASSERT_TRUE(leaf.ok());
  ASSERT_EQ(leaf->entries.size(), 2u);
  EXPECT_EQ(leaf->entries[0], in[1]);
  EXPECT_EQ(leaf->entries[1], in[2]);
}

// Sort bytes the writer refuses: no key, a key no page holds, and an entry
// whose bytes are a proper prefix of the one before (which sorts first).
TEST_P(StreamingWriterTest, RefusesMalformedSortBytes) {
  const Format& f = FormatFor(GetParam());
  uint32_t next = 100;
  auto make = [&] {
    return StreamingIndexWriter(
        f, 7, [&]() -> Result<uint32_t> { return next++; },
        [&](uint32_t, Bytes) { return Status::Ok(); });
  };
  const std::vector<uint8_t> no_key = {0, 0, 1, 2};
  const std::vector<uint8_t> huge(IndexPageCapacity(f) + 1, 0x7F);
  {
    StreamingIndexWriter w = make();
    EXPECT_FALSE(w.AddSortBytes(no_key).ok());
    EXPECT_FALSE(w.AddSortBytes(huge).ok());
  }
  {
    StreamingIndexWriter w = make();
    // Key 7 7 0, page 0x000102, row 5; then its proper prefix.
    ASSERT_TRUE(w.AddSortBytes(std::vector<uint8_t>{7, 7, 0, 0, 1, 2, 5}).ok());
    EXPECT_FALSE(w.AddSortBytes(std::vector<uint8_t>{7, 7, 0, 0, 1, 2}).ok());
    EXPECT_TRUE(w.AddSortBytes(std::vector<uint8_t>{7, 7, 0, 0, 1, 2, 6}).ok());
    EXPECT_TRUE(w.Finish().ok());
  }
}

// Written ahead and placed where the pages run on from 100, the tree is
// the one a writer given those pages from the start writes, page for page;
// unplaced, it cannot finish.
TEST_P(StreamingWriterTest, LeavesWrittenAheadPlaceAsWrittenInPlace) {
  const Format& f = FormatFor(GetParam());
  // 3000 entries fill a few leaves, kept in memory; 60000 enough for
  // several spool writes and reads.
  for (size_t n : {size_t{0}, size_t{3}, size_t{3000}, size_t{60000}}) {
    SCOPED_TRACE(n);
    std::vector<IndexEntry> in = RandomEntries(n, 9);
    std::sort(in.begin(), in.end(), [](const auto& a, const auto& b) {
      return CompareIndexEntries(a, b) < 0;
    });
    PageStore in_place, ahead_pages;
    StreamingIndexWriter w(f, 7, in_place.Allocator(), in_place.Sink());
    for (const auto& e : in) ASSERT_TRUE(w.Add(e).ok());
    auto root = w.Finish();
    ASSERT_TRUE(root.ok());

    std::unique_ptr<StreamingIndexWriter> a = StreamingIndexWriter::Ahead(f, 7);
    for (const auto& e : in) ASSERT_TRUE(a->AddSortBytes(e.SortBytes()).ok());
    ASSERT_FALSE(StreamingIndexWriter::Ahead(f, 7)->Finish().ok());
    ASSERT_TRUE(a->Place(ahead_pages.Allocator(), ahead_pages.Sink()).ok());
    auto ahead_root = a->Finish();
    ASSERT_TRUE(ahead_root.ok()) << ahead_root.status().ToString();
    EXPECT_EQ(*ahead_root, *root);
    EXPECT_EQ(a->pages(), w.pages());
    EXPECT_TRUE(ahead_pages.pages == in_place.pages);
    EXPECT_EQ(ahead_pages.next, in_place.next);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, StreamingWriterTest,
                         ::testing::Values(JetVersion::kJet3,
                                           JetVersion::kJet4),
                         [](const auto& info) {
                           return std::string(FormatFor(info.param).name);
                         });

}  // namespace
}  // namespace hvq::jet

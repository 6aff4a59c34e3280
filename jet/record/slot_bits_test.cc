/*
 * Exercises SlotBits through its public calls: setting and probing bits as the span grows past
 * max_pages, the two visitors, and how a visitor's error stops a walk. Each visitor test collects
 * (page, row) pairs into a vector and compares them with the expected slot order.
 */
#include "jet/record/slot_bits.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace hvq::jet {
namespace {

using Slot = std::pair<uint32_t, uint8_t>;

TEST(SlotBitsTest, SetHasAndTestAndSet) {
  SlotBits bits(/*max_pages=*/4);
  const std::vector<Slot> set = {{0, 0}, {0, 255}, {3, 7}, {9, 1}};
  // The span grows to 1, then 4, then 10 pages: (3, 7) needs word 12 and gets max(4, min(2, 4)) =
  // 4 pages, and (9, 1) gets max(10, min(8, 4)) = 10.
  for (const auto& [page, row] : set) bits.Set(page, row);
  // A page past max_pages still grows the span when a bit on it is set.
  EXPECT_GE(bits.pages(), 10u);
  // Page 10000 lies past the 10-page span, so Has reports it clear without reading any word.
  const struct {
    Slot slot;
    bool has;
  } cases[] = {{{0, 0}, true},  {{0, 255}, true}, {{3, 7}, true},
               {{9, 1}, true},  {{0, 1}, false},  {{1, 0}, false},
               {{3, 6}, false}, {{9, 0}, false},  {{10000, 0}, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(bits.Has(c.slot.first, c.slot.second), c.has)
        << c.slot.first << "/" << int{c.slot.second};
  }
  // TestAndSet returns the old bit: (3, 7) was set by the loop above, while (3, 6) was clear and
  // is set now.
  EXPECT_TRUE(bits.TestAndSet(3, 7));
  EXPECT_FALSE(bits.TestAndSet(3, 6));
  EXPECT_TRUE(bits.Has(3, 6));
  bits.ClearAll();
  for (const auto& [page, row] : set) EXPECT_FALSE(bits.Has(page, row));
}

TEST(SlotBitsTest, ForEachNotInVisitsTheDifferenceInSlotOrder) {
  SlotBits live(8), seen(8);
  // Both spans are sized to 8 pages because ForEachNotIn reads the other set's words at the same
  // positions.
  live.Resize(8);
  seen.Resize(8);
  for (const Slot& s : std::vector<Slot>{{5, 2}, {1, 9}, {1, 3}, {7, 255}}) {
    live.Set(s.first, s.second);
  }
  seen.Set(1, 9);
  std::vector<Slot> visited;
  ASSERT_TRUE(live.ForEachNotIn(seen,
                                [&](uint32_t page, uint8_t row) {
                                  visited.emplace_back(page, row);
                                  return Status::Ok();
                                })
                  .ok());
  EXPECT_EQ(visited, (std::vector<Slot>{{1, 3}, {5, 2}, {7, 255}}));
  // The first error stops the walk and is returned.
  int calls = 0;
  // The visitor fails on its first call, at (1, 3), so exactly one call happens.
  Status st = live.ForEachNotIn(seen, [&](uint32_t, uint8_t) {
    ++calls;
    return Status::Corruption("stop", 0, 0);
  });
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(calls, 1);
}

TEST(SlotBitsTest, ForEachInVisitsTheSetSlotsOfARange) {
  SlotBits bits(8);
  const std::vector<Slot> set = {{0, 0},   {0, 63}, {0, 64}, {1, 3},
                                 {1, 255}, {2, 0},  {5, 128}};
  for (const auto& [page, row] : set) bits.Set(page, row);
  auto slot = [](uint32_t page, uint8_t row) {
    return size_t{page} * SlotBits::kSlotsPerPage + row;
  };
  // These sets grow the span to 8 pages, so any `to` past slot 2048 is clamped; "ends inside a
  // word" stops at slot 64, a word boundary, and "one slot" masks word 4 down to its bit 3.
  const struct {
    const char* name;
    size_t from, to;
    std::vector<Slot> want;
  } cases[] = {
      {"everything", 0, slot(100, 0), set},
      {"empty range", slot(1, 3), slot(1, 3), {}},
      {"one slot", slot(1, 3), slot(1, 4), {{1, 3}}},
      {"ends inside a word", 0, slot(0, 64), {{0, 0}, {0, 63}}},
      {"starts inside a word",
       slot(0, 1),
       slot(1, 4),
       {{0, 63}, {0, 64}, {1, 3}}},
      {"across pages", slot(1, 4), slot(5, 128), {{1, 255}, {2, 0}}},
      {"past the span", slot(6, 0), slot(1000, 0), {}},
  };
  for (const auto& c : cases) {
    std::vector<Slot> visited;
    ASSERT_TRUE(bits.ForEachIn(c.from, c.to,
                               [&](uint32_t page, uint8_t row) {
                                 visited.emplace_back(page, row);
                                 return Status::Ok();
                               })
                    .ok());
    EXPECT_EQ(visited, c.want) << c.name;
  }
}

}  // namespace
}  // namespace hvq::jet

#include "jet/compact/compact_row_moves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

namespace hvq::jet {
namespace {

struct Move {
  uint32_t from, to;
  uint8_t check0, check1;
  bool operator<(const Move& o) const {
    return std::tie(from, to) < std::tie(o.from, o.to);
  }
  bool operator==(const Move&) const = default;
};

// Moves in a scrambled order: `from` values spread over pages (a multiplier
// coprime with 2^32 keeps them distinct), a few repeated (rows the copy adds
// all list at slot 0), check bytes that follow each move.
std::vector<Move> Scrambled(uint32_t n) {
  std::vector<Move> moves;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t from = i % 97 == 5 ? 0 : (i * 2654435761u) >> 4;
    moves.push_back({from, i, static_cast<uint8_t>(i & 1),
                     static_cast<uint8_t>(i % 3 == 0)});
  }
  return moves;
}

Result<std::vector<Move>> ReadAll(const RowMoves& moves) {
  std::vector<Move> out;
  RowMoves::Reader reader(moves);
  RowMove m;
  while (true) {
    HVQ_ASSIGN_OR_RETURN(bool more, reader.Next(&m));
    if (!more) break;
    out.push_back({m.from, m.to, m.checks[0], m.checks[1]});
  }
  return out;
}

// Whatever the budget (everything in memory, a few runs, more runs than
// one merge takes), the moves come back in order of `from`, then `to`,
// with their check bytes, as often as they are read.
TEST(RowMoves, ComeBackInSourceOrderWhateverTheBudget) {
  struct Case {
    const char* name;
    uint32_t moves;
    size_t budget;
    bool spilled;
  };
  const Case cases[] = {
      {"none", 0, 1 << 20, false},
      {"in memory", 5000, 1 << 20, false},
      {"a few runs", 5000, 16 << 10, true},
      {"more runs than one merge takes", 5000, 512, true},
      {"one move a run", 300, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Move> given = Scrambled(c.moves);
    RowMoves moves(2, c.budget);
    for (const Move& m : given) {
      ASSERT_TRUE(moves.Add(m.from, m.to, {m.check0, m.check1}).ok());
    }
    ASSERT_TRUE(moves.Sort().ok());
    ASSERT_TRUE(moves.Sort().ok());  // a second call changes nothing
    EXPECT_EQ(moves.spilled(), c.spilled);
    EXPECT_EQ(moves.size(), c.moves);
    std::vector<Move> want = given;
    std::sort(want.begin(), want.end());
    for (int pass = 0; pass < 2; ++pass) {
      auto got = ReadAll(moves);
      ASSERT_TRUE(got.ok()) << got.status().ToString();
      EXPECT_TRUE(*got == want) << "pass " << pass;
    }
    // Moved, the sorted moves stay readable.
    RowMoves taken = std::move(moves);
    auto got = ReadAll(taken);
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    EXPECT_TRUE(*got == want);
  }
}

}  // namespace
}  // namespace hvq::jet

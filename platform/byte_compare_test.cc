// CompareBytes agrees with std::string_view's order (unsigned bytes, a
// proper prefix first) across the eight-byte steps and on high bytes.
#include "platform/byte_compare.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace hvq {
namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(CompareBytesTest, OrdersAsStringView) {
  struct Case {
    std::string a, b;
    int want;
  };
  const std::string eight = "\x01\x02\x03\x04\x05\x06\x07\x08";
  const Case cases[] = {
      {"", "", 0},
      {"", std::string(1, '\0'), -1},
      {"abc", "abd", -1},
      {"abd", "abc", 1},
      {"ab", "abc", -1},
      {std::string("\x7f"), std::string("\x80"), -1},  // unsigned bytes
      {std::string("\xff"), std::string("\x01"), 1},
      {eight, eight, 0},
      {eight + "\x01", eight, 1},
      {eight + eight, eight + eight + std::string(1, '\0'), -1},
      // The first difference in a later byte of an eight-byte step decides,
      // not the bytes after it.
      {"\x01\x02\x03\x04\x05\x06\x07\x01\xff", eight + '\x00', -1},
      {"\x02" + std::string(15, '\0'), "\x01" + std::string(15, '\xff'), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + "|" + c.b);
    EXPECT_EQ(Sign(CompareBytes(c.a, c.b)), c.want);
    EXPECT_EQ(Sign(CompareBytes(c.b, c.a)), -c.want);
  }
}

TEST(CompareBytesTest, AgreesWithStringViewOnRandomStrings) {
  std::mt19937 rng(7);
  const char alphabet[] = {'\x00', '\x01', '\x7f', '\x80', '\xfe', '\xff'};
  auto make = [&] {
    std::string s(rng() % 20, '\0');
    for (char& ch : s) ch = alphabet[rng() % sizeof alphabet];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string a = make();
    std::string b =
        rng() % 3 == 0 ? a.substr(0, rng() % (a.size() + 1)) : make();
    if (rng() % 4 == 0) b = a;
    ASSERT_EQ(Sign(CompareBytes(a, b)),
              Sign(std::string_view(a).compare(std::string_view(b))))
        << i;
  }
}

}  // namespace
}  // namespace hvq

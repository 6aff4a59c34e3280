/*
 * Tests the text conversions with table-driven cases: Jet 4 stored forms decoded to UTF-8, UCS-2
 * round trips, a Windows-1252 round trip over byte values 1 to 255 plus one conversion through
 * iconv, and the U+FFFD substitution and malformed flag of Utf8ToCodePoints.
 */
#include "jet/page/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hvq::jet {
namespace {

TEST(TextTest, Jet4TextForms) {
  struct Case {
    std::vector<uint8_t> stored;
    std::string utf8;
  };
  // In the toggled-run case, 'A' is read as one byte after the marker, the first 0x00 switches to
  // two-byte units for the pair 0xAC 0x20, and the next 0x00 switches back for 'z'.
  const Case cases[] = {
      {{'A', 0, 'b', 0}, "Ab"},                         // plain UCS-2
      {{0xFF, 0xFE, 'A', 'b', 'c'}, "Abc"},             // compressed
      {{0xFF, 0xFE, 'A', 0x00, 0xAC, 0x20, 0x00, 'z'},  // toggled run
       "A\xE2\x82\xAC"
       "z"},
      {{0xFF, 0xFE}, ""},
      {{0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE}, "\xC3\xA9\xF0\x9F\x98\x80"},
      {{0x00, 0xD8, 'x', 0}, "\xEF\xBF\xBDx"},  // lone surrogate
      {{'A', 0, 'B'}, "A"},                     // odd byte dropped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeJet4Text(c.stored), c.utf8);
  }
}

TEST(TextTest, Ucs2RoundTrip) {
  const std::string samples[] = {"", "plain", "caf\xC3\xA9",
                                 "\xE4\xB8\xAD\xE6\x96\x87",
                                 "\xF0\x9F\x98\x80 emoji"};
  for (const auto& s : samples) {
    EXPECT_EQ(Ucs2ToUtf8(Utf8ToUcs2(s)), s);
  }
}

TEST(TextTest, CodePageRoundTripAndHoles) {
  std::vector<uint8_t> all;
  // Each byte value 1 to 255 once, including the table's 0 entries; the round trip must return
  // them in the same order.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<uint8_t>(b));
  std::string utf8 = CodePageToUtf8(all, 1252);
  EXPECT_EQ(Utf8ToCodePage(utf8, 1252), all);
  EXPECT_EQ(CodePageToUtf8(std::vector<uint8_t>{0x80}, 1252), "\xE2\x82\xAC");
  // A character the built-in table lacks becomes '?'.
  EXPECT_EQ(Utf8ToCodePage("\xE4\xB8\xAD", 1252), std::vector<uint8_t>{'?'});
  // Through iconv.
  EXPECT_EQ(CodePageToUtf8(std::vector<uint8_t>{0xD6, 0xD0}, 936),
            "\xE4\xB8\xAD");
}

}  // namespace
}  // namespace hvq::jet

namespace hvq::jet {
namespace {

// One case: input bytes, the expected code points and whether the malformed flag must be set.
struct Utf8Case {
  const char* name;
  std::string bytes;
  std::vector<uint32_t> code_points;
  bool malformed;
};

// In "cut short", 0xE4 announces three bytes but only two remain, so it gives U+FFFD; 0xB8 alone
// is a continuation byte, not a lead, and gives a second one.
TEST(TextTest, Utf8ToCodePointsMarksMalformedInput) {
  const Utf8Case cases[] = {
      {"ascii", "Ab", {0x41, 0x62}, false},
      {"two bytes", "\xC3\xA9", {0xE9}, false},
      {"three bytes", "\xE4\xB8\xAD", {0x4E2D}, false},
      {"four bytes", "\xF0\x9F\x98\x80", {0x1F600}, false},
      {"empty", "", {}, false},
      {"stray continuation",
       "a\x80"
       "b",
       {0x61, 0xFFFD, 0x62},
       true},
      {"cut short", "\xE4\xB8", {0xFFFD, 0xFFFD}, true},
      {"bad continuation", "\xC3(", {0xFFFD, 0x28}, true},
      {"no such lead byte", "\xFF", {0xFFFD}, true},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, because the function only ever sets the flag and never clears it.
    bool malformed = false;
    EXPECT_EQ(Utf8ToCodePoints(c.bytes, &malformed), c.code_points);
    EXPECT_EQ(malformed, c.malformed);
    // Without the flag pointer the code points must be the same.
    EXPECT_EQ(Utf8ToCodePoints(c.bytes), c.code_points);
  }
}

}  // namespace
}  // namespace hvq::jet

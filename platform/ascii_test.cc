#include "platform/ascii.h"

#include <gtest/gtest.h>

namespace hvq {
namespace {

struct CaseCase {
  std::string_view a, b;
  bool equal;
};

TEST(AsciiTest, EqualsIgnoreAsciiCase) {
  const CaseCase cases[] = {
      {"MSysObjects", "msysobjects", true},
      {"ParentId", "PARENTID", true},
      {"", "", true},
      {"Id", "Ids", false},
      {"Id", "Ie", false},
      // Only ASCII letters fold: '@' and '`' sit next to 'A' and 'a'.
      {"@", "`", false},
      {"[", "{", false},
      // Bytes above 0x7F (UTF-8 here) compare exactly.
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false},
      {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9", true},
  };
  for (const CaseCase& c : cases) {
    EXPECT_EQ(EqualsIgnoreAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsIgnoreAsciiCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(AsciiTest, AsciiLowerFoldsOnlyLetters) {
  EXPECT_EQ(AsciiLower("DATA.MDB"), "data.mdb");
  EXPECT_EQ(AsciiLower("Az@[`{"), "az@[`{");
  EXPECT_EQ(AsciiLower("\xC3\x89"), "\xC3\x89");
}

}  // namespace
}  // namespace hvq

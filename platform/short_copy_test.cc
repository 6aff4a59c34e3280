// CopyShort copies exactly `n` bytes, whatever the size class (bytes, two
// four-byte words, two eight-byte words, memcpy), and nothing beside them.
#include "platform/short_copy.h"

#include <gtest/gtest.h>

#include <vector>

namespace hvq {
namespace {

TEST(CopyShortTest, CopiesExactlyTheBytesAsked) {
  for (size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> from(n + 2), to(n + 2, 0xEE);
    for (size_t i = 0; i < from.size(); ++i) from[i] = uint8_t(i * 7 + 1);
    CopyShort(to.data() + 1, from.data() + 1, n);
    EXPECT_EQ(to[0], 0xEE);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(to[i + 1], from[i + 1]) << i;
    EXPECT_EQ(to[n + 1], 0xEE);
  }
}

}  // namespace
}  // namespace hvq

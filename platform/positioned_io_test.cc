#include "platform/positioned_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace hvq {
namespace {

// Bytes written at offsets read back whole; a read past the end stops
// where the file does; a descriptor that refuses the call gives its errno
// and no bytes.
TEST(PositionedIoTest, WholeTransfersAndWhereTheyStop) {
  testing::TempDir dir;
  const std::string path = dir.path() + "f";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::vector<unsigned char> data(300000);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<unsigned char>(i * 7);
  size_t done = 1;
  ASSERT_EQ(PwriteAll(fd, data.data(), data.size(), 1000, &done), 0);
  EXPECT_EQ(done, data.size());
  struct Read {
    uint64_t offset;
    size_t n, want;  // asked, got
  };
  for (const Read& r :
       {Read{1000, data.size(), data.size()}, Read{1000 + 5, 100, 100},
        Read{1000 + data.size() - 10, 50, 10},
        Read{1000 + data.size() + 1, 50, 0}}) {
    SCOPED_TRACE(r.offset);
    std::vector<unsigned char> back(r.n, 0xEE);
    ASSERT_EQ(PreadFull(fd, back.data(), r.n, r.offset, &done), 0);
    ASSERT_EQ(done, r.want);
    for (size_t i = 0; i < done; ++i) {
      ASSERT_EQ(back[i], data[r.offset - 1000 + i]) << i;
    }
  }
  ::close(fd);
  const int read_only = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  EXPECT_EQ(PwriteAll(read_only, data.data(), 10, 0, &done), EBADF);
  EXPECT_EQ(done, 0u);
  ::close(read_only);
  unsigned char c;
  EXPECT_EQ(PreadFull(-1, &c, 1, 0, &done), EBADF);
}

}  // namespace
}  // namespace hvq

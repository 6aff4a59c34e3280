// Whole transfers at an offset; see positioned_io.h.
#include "platform/positioned_io.h"

#include <unistd.h>

#include <cerrno>

namespace hvq {

// Each call resumes at p + *done and offset + *done; EINTR retries the same call, and any other
// error returns errno with *done holding the bytes written so far.
int PwriteAll(int fd, const void* data, size_t n, uint64_t offset,
              size_t* done) {
  const auto* p = static_cast<const unsigned char*>(data);
  *done = 0;
  while (*done < n) {
    const ssize_t w =
        ::pwrite(fd, p + *done, n - *done, static_cast<off_t>(offset + *done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    // A write of zero bytes would otherwise loop forever, so it is reported as EIO.
    if (w == 0) return EIO;
    *done += static_cast<size_t>(w);
  }
  return 0;
}

int PreadFull(int fd, void* data, size_t n, uint64_t offset, size_t* done) {
  auto* p = static_cast<unsigned char*>(data);
  *done = 0;
  while (*done < n) {
    const ssize_t got =
        ::pread(fd, p + *done, n - *done, static_cast<off_t>(offset + *done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    // Zero bytes read means end of file. For example, reading 4096 bytes at offset 10000 of a
    // 12000-byte file returns 0 with *done equal to 2000.
    if (got == 0) return 0;  // the file ends
    *done += static_cast<size_t>(got);
  }
  return 0;
}

}  // namespace hvq

// Test helper: another holder of a lock on a file. Each OtherHolder opens
// the file on its own open file description, so its flock and OFD locks
// conflict with ours exactly as another program's would. Every Take method
// tries once without waiting and says whether the lock was granted; the
// locks go when the holder is destroyed.
#ifndef HVQ_PLATFORM_TESTING_OTHER_HOLDER_H_
#define HVQ_PLATFORM_TESTING_OTHER_HOLDER_H_

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace hvq::testing {

class OtherHolder {
 public:
  explicit OtherHolder(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~OtherHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  OtherHolder(const OtherHolder&) = delete;
  OtherHolder& operator=(const OtherHolder&) = delete;

  bool FlockExclusive() { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }
  bool FlockShared() { return ::flock(fd_, LOCK_SH | LOCK_NB) == 0; }
  // Whole-file OFD locks.
  bool OfdWrite() { return Ofd(F_WRLCK, 0, 0); }
  bool OfdRead() { return Ofd(F_RDLCK, 0, 0); }
  // A one-byte write lock far past the end, as the database engine takes
  // for its record locks.
  bool OfdRange() { return Ofd(F_WRLCK, 0x10000000, 1); }

 private:
  bool Ofd(short type, off_t start, off_t len) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return ::fcntl(fd_, F_OFD_SETLK, &fl) == 0;
  }

  int fd_;
};

}  // namespace hvq::testing

#endif  // HVQ_PLATFORM_TESTING_OTHER_HOLDER_H_

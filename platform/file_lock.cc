// Advisory file and folder locks; see file_lock.h.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace hvq {
namespace {

// Start 0 and length 0 from SEEK_SET cover every byte from offset 0 on, bytes past the current end
// included, so a probe finds a lock anywhere in the file.
struct flock WholeFile(short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file and beyond
  return fl;
}

// Every conflict reports Busy with this message, and the tests look for its "in use".
Status InUse(const std::string& path) {
  return Status::Busy(path +
                      " is in use by another program (it holds a lock on it)");
}

// How often a file may be replaced under us before giving up.
constexpr int kReplacedRetries = 8;

}  // namespace

// flock conflicts only with other open file descriptions, so a flock this description already
// holds is granted again. A write-lock probe conflicts with read and write locks alike, so GETLK
// reports any process-owned or OFD lock of another holder but not this description's own OFD
// locks. The held lock is a read lock, which a read-only descriptor such as TryAcquire's can take,
// and it still refuses others' write locks.
Status HoldExclusively(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return InUse(path);
    return Status::FromErrno("lock " + path, errno);
  }
  struct flock probe = WholeFile(F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
    return Status::FromErrno("query the locks of " + path, errno);
  }
  if (probe.l_type != F_UNLCK) return InUse(path);
  struct flock hold = WholeFile(F_RDLCK);
  if (::fcntl(fd, F_OFD_SETLK, &hold) != 0) {
    // A lock that another description took between the probe and this call fails here.
    if (errno == EAGAIN || errno == EACCES) return InUse(path);
    return Status::FromErrno("lock " + path, errno);
  }
  return Status::Ok();
}

// A granted non-blocking LOCK_EX shows that no other description holds a flock. It is dropped at
// once, and the write probe then covers record locks.
Result<bool> LockedByOthers(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return true;
    return Status::FromErrno("lock " + path, errno);
  }
  ::flock(fd, LOCK_UN);
  struct flock probe = WholeFile(F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
    return Status::FromErrno("query the locks of " + path, errno);
  }
  return probe.l_type != F_UNLCK;
}

Result<std::unique_ptr<FileLock>> FileLock::TryAcquire(const std::string& path,
                                                       Kind kind) {
  for (int attempt = 0; attempt < kReplacedRetries; ++attempt) {
    // O_NONBLOCK keeps the open from waiting on a special file such as a FIFO, which the S_ISREG
    // check then rejects. O_DIRECTORY makes a non-folder fail with ENOTDIR.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (kind == Kind::kFolder) flags |= O_DIRECTORY;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) return Status::NotFound(path + " does not exist");
      if (err == ENOTDIR) {
        return Status::InvalidArgument(path + " is not a folder");
      }
      return Status::FromErrno("open " + path, err);
    }
    // From here `lock` owns the descriptor, so each early return closes it.
    std::unique_ptr<FileLock> lock(new FileLock(fd, 0, 0));
    struct stat st;
    if (::fstat(fd, &st) != 0) return Status::FromErrno("stat " + path, errno);
    lock->device_ = st.st_dev;
    lock->inode_ = st.st_ino;
    // A folder gets flock alone, with no OFD lock and no replacement check.
    if (kind == Kind::kFolder) {
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
          return Status::Busy("another repair is running in " + path);
        }
        return Status::FromErrno("lock the folder " + path, errno);
      }
      return lock;
    }
    if (!S_ISREG(st.st_mode)) {
      return Status::InvalidArgument(path + " is not a regular file");
    }
    HVQ_RETURN_IF_ERROR(HoldExclusively(fd, path));
    // Locked; but if the name was given to another file meanwhile (a
    // replacement by rename), the lock guards a file nobody will use.
    struct stat now;
    // A failed stat, with the name gone, counts as replaced too. The loop tries again, and the
    // discarded lock closes its descriptor.
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino) {
      return lock;
    }
  }
  return Status::Busy(path + " keeps being replaced by another program");
}

Result<std::unique_ptr<FileLock>> FileLock::Acquire(
    const std::string& path, Kind kind, std::chrono::milliseconds wait) {
  // Only Busy is retried, every 20 ms. The deadline is checked after each attempt, so a zero wait
  // makes exactly one try.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    Result<std::unique_ptr<FileLock>> lock = TryAcquire(path, kind);
    if (lock.ok() || lock.status().code() != StatusCode::kBusy ||
        std::chrono::steady_clock::now() >= deadline) {
      return lock;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

FileLock::~FileLock() {
  // The only descriptor of its open file description: closing it releases
  // the flock and the OFD lock.
  ::close(fd_);
}

// Overwrites any earlier value. The destructor unsets the variable rather than restoring it.
HeldLockHandover::HeldLockHandover(const FileLock& lock) {
  ::setenv(kHeldDatabaseLockVariable, std::to_string(lock.fd()).c_str(), 1);
}

HeldLockHandover::~HeldLockHandover() { ::unsetenv(kHeldDatabaseLockVariable); }

std::optional<int> HandedOverLockFor(int fd) {
  const char* text = std::getenv(kHeldDatabaseLockVariable);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long handed = std::strtol(text, &end, 10);
  // Only a whole decimal number from 0 to 1 << 20 (1048576) passes. "x" leaves end at the start,
  // so *end is not the terminator, and "3x", "-1" and "99999999" fail too.
  if (errno != 0 || *end != '\0' || handed < 0 || handed > 1 << 20) {
    return std::nullopt;
  }
  struct stat mine, theirs;
  if (::fstat(fd, &mine) != 0 ||
      ::fstat(static_cast<int>(handed), &theirs) != 0) {
    return std::nullopt;
  }
  // The same device and inode mean that both descriptors open one file, whatever names they were
  // opened by.
  if (mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino) {
    return std::nullopt;
  }
  return static_cast<int>(handed);
}

}  // namespace hvq

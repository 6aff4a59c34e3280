// Advisory locks that say "this file (or folder) is in use", shared by the
// repair and the driver's setup library.
//
// A file is in use when another open file description holds flock(2) on it
// or a POSIX record lock (process-owned or OFD) anywhere in it. An exclusive
// holder keeps flock(LOCK_EX) plus a whole-file OFD read lock on one
// descriptor: programs that lock with flock, fcntl or OFD locks before
// writing are all kept out. Both locks belong to the open file description,
// so other descriptors of the same file may be opened and closed meanwhile
// (by the engine reading the file) without releasing them, unlike
// process-owned fcntl locks.
//
// A file replaced by rename while someone waited for its lock is no longer
// the file of that name: after locking, Acquire checks that the path still
// names the locked file and starts again if not. Programs that write to the
// database must make the same check.
//
// Handing a held lock to the driver in the same process: the holder names
// its descriptor in the environment variable kHeldDatabaseLockVariable for
// the length of the installer call (HeldLockHandover). The driver then uses
// that descriptor instead of taking a lock of its own, which would conflict.
#ifndef HVQ_PLATFORM_FILE_LOCK_H_
#define HVQ_PLATFORM_FILE_LOCK_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/status.h"

namespace hvq {

inline constexpr char kHeldDatabaseLockVariable[] = "HVQ_HELD_DATABASE_FD";

class FileLock {
 public:
  enum class Kind {
    kFile,    // flock + OFD read lock on a regular file
    kFolder,  // flock on a folder
  };

  // Takes the lock without waiting. NotFound when `path` does not exist,
  // InvalidArgument when it is of the wrong kind, Busy when in use.
  static Result<std::unique_ptr<FileLock>> TryAcquire(const std::string& path,
                                                      Kind kind);
  // Retries a Busy TryAcquire until `wait` has passed.
  static Result<std::unique_ptr<FileLock>> Acquire(
      const std::string& path, Kind kind, std::chrono::milliseconds wait);

  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  int fd() const { return fd_; }
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

 private:
  FileLock(int fd, dev_t device, ino_t inode)
      : fd_(fd), device_(device), inode_(inode) {}
  int fd_;
  dev_t device_;
  ino_t inode_;
};

// Takes flock(LOCK_EX) and a whole-file OFD read lock on `fd`'s open file
// description, or reports Busy when another one holds a lock. Locks this
// description already holds are no conflict.
Status HoldExclusively(int fd, const std::string& path);

// Whether another open file description holds any lock on `fd`'s file.
// Leaves no lock behind on `fd`.
Result<bool> LockedByOthers(int fd, const std::string& path);

// Names `lock`'s descriptor in kHeldDatabaseLockVariable while it lives.
class HeldLockHandover {
 public:
  explicit HeldLockHandover(const FileLock& lock);
  ~HeldLockHandover();
  HeldLockHandover(const HeldLockHandover&) = delete;
  HeldLockHandover& operator=(const HeldLockHandover&) = delete;
};

// The descriptor named in kHeldDatabaseLockVariable when it is open and
// refers to the same file as `fd`; nullopt otherwise. Its holder still has
// to be checked with HoldExclusively.
std::optional<int> HandedOverLockFor(int fd);

}  // namespace hvq

#endif  // HVQ_PLATFORM_FILE_LOCK_H_

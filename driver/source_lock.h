// Exclusive use of a source database for the length of one request.
//
// A database counts as in use when another open file holds an OS lock on it
// (flock(2), or a POSIX/OFD record lock of any kind), or when the engine's
// lock file beside it ("name.ldb" for "name.mdb", in any mix of upper and
// lower case) exists and is locked. A lock file that exists but is not
// locked is a left-over and is ignored.
//
// While a SourceLock lives the database is held as platform/file_lock.h
// describes: by a descriptor of its own, or, when the caller in this
// process already holds the database and handed its lock over, by the
// caller's descriptor (which the caller keeps and releases later).
#ifndef HVQ_DRIVER_SOURCE_LOCK_H_
#define HVQ_DRIVER_SOURCE_LOCK_H_

#include <memory>
#include <string>

#include "platform/file_lock.h"
#include "platform/status.h"

namespace hvq::driver {

class SourceLock {
 public:
  // NotFound when `path` does not exist, InvalidArgument when it is not a
  // regular file, Busy when it is in use (see above).
  static Result<std::unique_ptr<SourceLock>> Acquire(const std::string& path);

  SourceLock(const SourceLock&) = delete;
  SourceLock& operator=(const SourceLock&) = delete;

  // True when the caller's handed-over lock is used.
  bool borrowed() const { return own_ == nullptr; }

 private:
  explicit SourceLock(std::unique_ptr<FileLock> own) : own_(std::move(own)) {}
  std::unique_ptr<FileLock> own_;  // null: the caller's lock is used
};

// The engine's lock file for `path`: the extension ".mdb" (any case)
// replaced by ".ldb", else ".ldb" appended.
std::string LockFilePath(const std::string& path);

}  // namespace hvq::driver

#endif  // HVQ_DRIVER_SOURCE_LOCK_H_

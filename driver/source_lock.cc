// OS locks on a source database and its lock file; see source_lock.h.
#include "driver/source_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ascii.h"
#include "platform/file_ops.h"

namespace hvq::driver {
namespace {

// Every name in the lock file's folder that spells its name, whatever the
// case (data.ldb, DATA.LDB, Data.Ldb, ...).
Result<std::vector<std::string>> LockFileSpellings(const std::string& ldb) {
  std::vector<std::string> found;
  const std::string dir = DirectoryOf(ldb);
  // DirectoryOf keeps the trailing separator, since dir + d_name forms a path; "/d/data.ldb" gives
  // dir "/d/" and name "data.ldb".
  const std::string name = ldb.substr(dir.size());
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Status::FromErrno("list the folder " + dir, errno);
  while (const dirent* e = ::readdir(d)) {
    // The fold is ASCII only, so names differing in non-ASCII letters are not taken as spellings
    // of the lock file.
    if (EqualsIgnoreAsciiCase(e->d_name, name))
      found.push_back(dir + e->d_name);
  }
  ::closedir(d);
  return found;
}

Status CheckLockFiles(const std::string& path) {
  HVQ_ASSIGN_OR_RETURN(std::vector<std::string> spellings,
                       LockFileSpellings(LockFilePath(path)));
  for (const std::string& ldb : spellings) {
    // O_NONBLOCK keeps the open from hanging when a spelling names a FIFO or device.
    int fd = ::open(ldb.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return Status::FromErrno("open the lock file " + ldb, errno);
    }
    // The descriptor is closed before the result is checked, so no path leaks it.
    Result<bool> busy = LockedByOthers(fd, ldb);
    ::close(fd);
    if (!busy.ok()) return busy.status();
    if (*busy) {
      return Status::Busy("the database " + path +
                          " is in use by another program (its lock file " +
                          ldb + " is held)");
    }
  }
  return Status::Ok();
}

}  // namespace

std::string LockFilePath(const std::string& path) {
  if (path.size() >= 4) {
    // "/d/Data.MDB" gives "/d/Data.ldb"; "/d/data.accdb" gives "/d/data.accdb.ldb"; names shorter
    // than four characters always get ".ldb" appended.
    if (AsciiLower(std::string_view(path).substr(path.size() - 4)) == ".mdb") {
      return path.substr(0, path.size() - 4) + ".ldb";
    }
  }
  return path + ".ldb";
}

Result<std::unique_ptr<SourceLock>> SourceLock::Acquire(
    const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      return Status::NotFound("the database " + path + " does not exist");
    }
    return Status::FromErrno("open the database " + path, err);
  }
  struct stat st;
  const bool stat_ok = ::fstat(fd, &st) == 0;
  // errno is saved at once, because HandedOverLockFor and close can overwrite it before the stat
  // failure is reported.
  const int stat_err = errno;
  const std::optional<int> handed =
      stat_ok && S_ISREG(st.st_mode) ? HandedOverLockFor(fd) : std::nullopt;
  ::close(fd);
  if (!stat_ok) return Status::FromErrno("stat " + path, stat_err);
  if (!S_ISREG(st.st_mode)) {
    return Status::InvalidArgument(path + " is not a regular file");
  }

  std::unique_ptr<SourceLock> lock;
  if (handed.has_value()) {
    // The caller holds the database; its lock must have no other holder.
    HVQ_RETURN_IF_ERROR(HoldExclusively(*handed, "the database " + path));
    lock.reset(new SourceLock(nullptr));
  } else {
    Result<std::unique_ptr<FileLock>> own =
        FileLock::TryAcquire(path, FileLock::Kind::kFile);
    if (!own.ok()) {
      if (own.status().code() == StatusCode::kBusy) {
        // Busy is reworded to begin with "the database"; other failures pass through unchanged.
        return Status::Busy("the database " + own.status().message());
      }
      return own.status();
    }
    lock.reset(new SourceLock(std::move(*own)));
  }
  // The lock files are checked only once the database is held; if one is busy, the returned error
  // destroys lock and releases the hold.
  HVQ_RETURN_IF_ERROR(CheckLockFiles(path));
  return lock;
}

}  // namespace hvq::driver

#include "platform/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace hvq {
namespace {

Status SyncPath(const std::string& path, int flags, const char* what) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Status::FromErrno(std::string(what) + " " + path, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Status::FromErrno(std::string(what) + " " + path, err);
  return Status::Ok();
}

class PosixFileOpsImpl final : public FileOps {
 public:
  bool FileExists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  Status DeleteFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) {
      return Status::FromErrno("delete " + path, errno);
    }
    return Status::Ok();
  }
  Status SyncFile(const std::string& path) override {
    return SyncPath(path, O_RDONLY, "fsync");
  }
  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Status::FromErrno("rename " + from + " to " + to, errno);
    }
    return Status::Ok();
  }
  Status SyncDir(const std::string& dir) override {
    return SyncPath(dir, O_RDONLY | O_DIRECTORY, "fsync folder");
  }
  Status Link(const std::string& existing, const std::string& name) override {
    if (::link(existing.c_str(), name.c_str()) != 0) {
      if (errno == EEXIST) return Status::AlreadyExists(name + " exists");
      return Status::FromErrno("link " + existing + " as " + name, errno);
    }
    return Status::Ok();
  }
  void CopyMode(const std::string& from, const std::string& to) override {
    struct stat st;
    if (::stat(from.c_str(), &st) == 0) {
      (void)::chmod(to.c_str(), st.st_mode & 07777);
    }
  }
  Status CopyOwner(const std::string& from, const std::string& to) override {
    struct stat want, have;
    if (::stat(from.c_str(), &want) != 0) return Status::Ok();
    if (::stat(to.c_str(), &have) != 0) {
      return Status::FromErrno("stat " + to, errno);
    }
    if (want.st_uid == have.st_uid && want.st_gid == have.st_gid) {
      return Status::Ok();
    }
    const uid_t uid = want.st_uid == have.st_uid ? uid_t(-1) : want.st_uid;
    if (::chown(to.c_str(), uid, want.st_gid) != 0) {
      // Not allowed to give the file away: the group alone may still be
      // kept (a member may chgrp to any group of theirs).
      (void)::chown(to.c_str(), uid_t(-1), want.st_gid);
    }
    if (::stat(to.c_str(), &have) != 0) {
      return Status::FromErrno("stat " + to, errno);
    }
    if (want.st_uid != have.st_uid || want.st_gid != have.st_gid) {
      return Status::PermissionDenied(
          "the new file would be owned by " + std::to_string(have.st_uid) +
          ":" + std::to_string(have.st_gid) + " instead of " +
          std::to_string(want.st_uid) + ":" + std::to_string(want.st_gid) +
          " as " + from + " is, and this user may not keep them");
    }
    return Status::Ok();
  }
};

constexpr char kTempInfix[] = ".tmp-";
constexpr size_t kTempSuffixLength = 6;  // mkostemp's XXXXXX

std::string TempNamePrefix(const std::string& name) {
  return "." + name + kTempInfix;
}

// True when `entry` is a temporary name CreateFileAtomically uses for `name`.
bool IsTempNameFor(const std::string& entry, const std::string& name) {
  const std::string prefix = TempNamePrefix(name);
  if (entry.size() != prefix.size() + kTempSuffixLength ||
      entry.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  for (size_t i = prefix.size(); i < entry.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(entry[i]))) return false;
  }
  return true;
}

// Removes `path` when it is a regular file that nobody holds locked. The
// lock is taken before and kept across the unlink, and the name is checked
// to still be that file, so a live writer's file is never removed.
bool RemoveIfUnheld(const std::string& path) {
  int fd = ::open(path.c_str(),
                  O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  bool removed = false;
  struct stat held, named;
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    removed = ::unlink(path.c_str()) == 0;
  }
  ::close(fd);
  return removed;
}

// The process's file mode mask, read without changing it (umask(2) can only
// be read by setting it, which would race with other threads).
mode_t ProcessUmask() {
  FILE* f = std::fopen("/proc/self/status", "re");
  unsigned mask = 022;
  if (f != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    }
    std::fclose(f);
  }
  return static_cast<mode_t>(mask & 0777);
}

// Moves `from` to `to` unless `to` exists. Filesystems without
// RENAME_NOREPLACE get link + unlink, which refuses an existing `to` too.
Status MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return Status::Ok();
  }
  int err = errno;
  if (err == EEXIST) return Status::AlreadyExists(to + " already exists");
  if (err != EINVAL && err != ENOSYS) {
    return Status::FromErrno("rename " + from + " to " + to, err);
  }
  if (::link(from.c_str(), to.c_str()) != 0) {
    err = errno;
    if (err == EEXIST) return Status::AlreadyExists(to + " already exists");
    return Status::FromErrno("link " + from + " to " + to, err);
  }
  ::unlink(from.c_str());
  return Status::Ok();
}

}  // namespace

Status CreateFileAtomically(const std::string& path, CreateMode mode,
                            const std::function<Status(int fd)>& fill) {
  std::string dir = DirectoryOf(path);
  std::string name = path.substr(dir.size());
  if (name.empty()) return Status::InvalidArgument("no file name in " + path);
  if (mode == CreateMode::kMustNotExist && PosixFileOps().FileExists(path)) {
    return Status::AlreadyExists(path + " already exists");
  }
  std::string temp = dir + TempNamePrefix(name) + "XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Status::FromErrno("create a file in " + dir, errno);
  // Marks the file as a live writer's until it has its name (or the writer
  // dies); fresh, so nobody else can hold it. A second descriptor of the
  // same open file keeps the lock past the close that checks for errors.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  const int hold = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // mkostemp makes the file private; give it the mode a new file would get.
  mode_t mask = ProcessUmask();
  Status st;
  if (::fchmod(fd, 0666 & ~mask) != 0) {
    st = Status::FromErrno("set the mode of " + temp, errno);
  }
  if (st.ok()) st = fill(fd);
  if (st.ok() && ::fsync(fd) != 0)
    st = Status::FromErrno("fsync " + temp, errno);
  if (::close(fd) != 0 && st.ok()) {
    st = Status::FromErrno("close " + temp, errno);
  }
  if (st.ok()) {
    if (mode == CreateMode::kMustNotExist) {
      st = MoveNoReplace(temp, path);
      if (st.ok()) {
        st = PosixFileOps().SyncDir(dir);
        if (hold >= 0) ::close(hold);
        return st;  // `path` now holds the complete file either way
      }
    } else {
      ReplaceOutcome out = SafeReplace(PosixFileOps(), temp, path);
      if (out.replaced) {
        if (hold >= 0) ::close(hold);
        return out.status;
      }
      st = out.status;
    }
  }
  ::unlink(temp.c_str());
  if (hold >= 0) ::close(hold);
  return st;
}

FileOps& PosixFileOps() {
  static PosixFileOpsImpl ops;
  return ops;
}

Status ReplaceWithCopy(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return Status::FromErrno("open " + from, errno);
  Status st = CreateFileAtomically(to, CreateMode::kReplace, [&](int out) {
    std::vector<char> buf(1 << 16);
    while (true) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::FromErrno("read " + from, errno);
      if (n == 0) return Status::Ok();
      for (ssize_t done = 0; done < n;) {
        ssize_t w =
            ::write(out, buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Status::FromErrno("write a copy of " + from, errno);
        done += w;
      }
    }
  });
  ::close(in);
  return st;
}

Result<int> RemoveStaleTemporaries(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  const std::string name = path.substr(dir.size());
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Status::FromErrno("list the folder " + dir, errno);
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(d)) {
    if (IsTempNameFor(e->d_name, name)) candidates.push_back(e->d_name);
  }
  ::closedir(d);
  int removed = 0;
  for (const std::string& entry : candidates) {
    if (RemoveIfUnheld(dir + entry)) ++removed;
  }
  if (removed > 0) (void)PosixFileOps().SyncDir(dir);
  return removed;
}

std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "./";
  return path.substr(0, slash + 1);
}

ReplaceOutcome SafeReplace(FileOps& ops, const std::string& from,
                           const std::string& to) {
  ReplaceOutcome out;
  if (DirectoryOf(from) != DirectoryOf(to)) {
    out.status = Status::InvalidArgument(
        "replacement must stay in one folder: " + from + " -> " + to);
    return out;
  }
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    out.status = Status::InvalidArgument(
        to + " is a symbolic link; the file it names must be replaced");
    return out;
  }
  // Owner first: a chown may clear set-id bits that the mode then restores.
  out.status = ops.CopyOwner(to, from);
  if (!out.status.ok()) return out;
  ops.CopyMode(to, from);
  out.status = ops.SyncFile(from);
  if (!out.status.ok()) return out;
  out.status = ops.Rename(from, to);
  if (!out.status.ok()) return out;
  out.replaced = true;
  out.status = ops.SyncDir(DirectoryOf(to));
  return out;
}

}  // namespace hvq

// The file and folder locks against other holders of every lock kind, and
// the handover of a held lock to code in the same process.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/other_holder.h"
#include "platform/testing/temp_dir.h"

namespace hvq {
namespace {

using testing::OtherHolder;
using testing::TempDir;
using testing::WriteFile;

// A process-owned (classic fcntl) write lock can only conflict with
// another process: a child takes it and reports through a pipe.
class ChildWriteLock {
 public:
  // The child writes 'y' or 'n' on `ready` after its lock attempt and then waits on `stop` until
  // the parent closes its end. If a pipe or the fork fails, the read sees no 'y' and locked_ stays
  // false.
  explicit ChildWriteLock(const std::string& path) {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(stop[1]);
      ::close(ready[0]);
      // The file is opened O_RDWR because a write lock needs a descriptor open for writing. The
      // zeroed l_start and l_len cover the whole file.
      int fd = ::open(path.c_str(), O_RDWR);
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      // F_SETLK does not wait, so a conflicting lock held by the parent makes the child report 'n'
      // at once.
      char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(stop[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    char ok = 'n';
    locked_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  // Closing `stop` first gives the child end-of-file, so it exits and drops its lock. Waiting
  // before that would never return.
  ~ChildWriteLock() {
    if (stop_ >= 0) ::close(stop_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  bool locked_ = false;
};

// Each case takes one kind of lock through OtherHolder on a fresh file and expects Busy with "in
// use". Once that scope ends, a new TryAcquire succeeds.
TEST(FileLock, BusyWhileAnotherHolds) {
  struct Case {
    const char* name;
    std::function<bool(OtherHolder&)> take;
  };
  const std::vector<Case> cases = {
      {"flock exclusive", &OtherHolder::FlockExclusive},
      {"flock shared", &OtherHolder::FlockShared},
      {"OFD write lock", &OtherHolder::OfdWrite},
      {"OFD read lock", &OtherHolder::OfdRead},
      {"OFD byte range past the end", &OtherHolder::OfdRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = dir.path() + "data.mdb";
    WriteFile(db, "content");
    {
      OtherHolder other(db);
      ASSERT_TRUE(c.take(other));
      auto lock = FileLock::TryAcquire(db, FileLock::Kind::kFile);
      EXPECT_EQ(lock.status().code(), StatusCode::kBusy);
      EXPECT_NE(lock.status().message().find("in use"), std::string::npos);
    }
    // The returned lock is a temporary, so it is released before the next case.
    EXPECT_TRUE(FileLock::TryAcquire(db, FileLock::Kind::kFile).ok());
  }
  // The process-owned fcntl lock is tested on its own, as only a child process can conflict with
  // it.
  TempDir dir;
  const std::string db = dir.path() + "data.mdb";
  WriteFile(db, "content");
  {
    ChildWriteLock child(db);
    ASSERT_TRUE(child.locked());
    EXPECT_EQ(FileLock::TryAcquire(db, FileLock::Kind::kFile).status().code(),
              StatusCode::kBusy);
  }
  EXPECT_TRUE(FileLock::TryAcquire(db, FileLock::Kind::kFile).ok());
}

// What a writer that locks before writing sees while the lock is held:
// every kind of lock is refused, also after this process opened and closed
// the file again (which would drop a process-owned fcntl lock).
TEST(FileLock, KeepsWritersOutUntilReleased) {
  TempDir dir;
  const std::string db = dir.path() + "data.mdb";
  WriteFile(db, "content");
  {
    // Opening and closing another descriptor in this process drops any process-owned fcntl lock,
    // but the held description's flock and OFD lock outlive it.
    auto lock = FileLock::TryAcquire(db, FileLock::Kind::kFile);
    ASSERT_TRUE(lock.ok()) << lock.status().ToString();
    ::close(::open(db.c_str(), O_RDONLY));
    OtherHolder other(db);
    EXPECT_FALSE(other.FlockExclusive());
    EXPECT_FALSE(other.OfdWrite());
    EXPECT_FALSE(other.OfdRange());
    ChildWriteLock child(db);
    EXPECT_FALSE(child.locked());
    EXPECT_EQ(FileLock::TryAcquire(db, FileLock::Kind::kFile).status().code(),
              StatusCode::kBusy);
  }
  // After the lock is destroyed, writers can lock again.
  OtherHolder after(db);
  EXPECT_TRUE(after.FlockExclusive());
  EXPECT_TRUE(after.OfdWrite());
}

TEST(FileLock, FolderLockAndWrongKinds) {
  TempDir dir;
  const std::string file = dir.path() + "data.mdb";
  WriteFile(file, "content");
  const std::string folder = dir.MakeSubdir("prog");
  {
    auto first = FileLock::TryAcquire(folder, FileLock::Kind::kFolder);
    ASSERT_TRUE(first.ok()) << first.status().ToString();
    // The second TryAcquire opens a new description, whose flock conflicts with the first one's.
    EXPECT_EQ(
        FileLock::TryAcquire(folder, FileLock::Kind::kFolder).status().code(),
        StatusCode::kBusy);
  }
  EXPECT_TRUE(FileLock::TryAcquire(folder, FileLock::Kind::kFolder).ok());
  // A regular file taken as a folder fails open with ENOTDIR, and a folder taken as a file opens
  // but fails S_ISREG; both give InvalidArgument.
  EXPECT_EQ(FileLock::TryAcquire(file, FileLock::Kind::kFolder).status().code(),
            StatusCode::kInvalidArgument);
  EXPECT_EQ(FileLock::TryAcquire(folder, FileLock::Kind::kFile).status().code(),
            StatusCode::kInvalidArgument);
  EXPECT_EQ(FileLock::TryAcquire(dir.path() + "none", FileLock::Kind::kFile)
                .status()
                .code(),
            StatusCode::kNotFound);
}

TEST(FileLock, HandoverNamesTheHolderOnlyForItsFile) {
  TempDir dir;
  const std::string db = dir.path() + "data.mdb";
  const std::string other = dir.path() + "other.mdb";
  WriteFile(db, "content");
  WriteFile(other, "content");
  int mine = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
  int unrelated = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(mine, 0);
  ASSERT_GE(unrelated, 0);
  ::unsetenv(kHeldDatabaseLockVariable);
  // The variable is cleared first, so a value from the test run's environment cannot decide this
  // check.
  EXPECT_FALSE(HandedOverLockFor(mine).has_value());
  {
    auto lock = FileLock::TryAcquire(db, FileLock::Kind::kFile);
    ASSERT_TRUE(lock.ok());
    HeldLockHandover handover(**lock);
    // `mine` opens the same file, so it gets the handed-over descriptor; a different file gets
    // nothing.
    EXPECT_EQ(HandedOverLockFor(mine), (*lock)->fd());
    EXPECT_FALSE(HandedOverLockFor(unrelated).has_value());
    // The holder's own locks are no conflict to it; others' are.
    EXPECT_TRUE(HoldExclusively((*lock)->fd(), db).ok());
    // `mine` is another open file description, so the held flock refuses it.
    EXPECT_EQ(HoldExclusively(mine, db).code(), StatusCode::kBusy);
  }
  EXPECT_EQ(std::getenv(kHeldDatabaseLockVariable), nullptr);
  // Each value fails the parse or the range check: empty, no digits, negative, above 1 << 20, and
  // trailing text.
  for (const char* junk : {"", "x", "-1", "99999999", "3x"}) {
    SCOPED_TRACE(junk);
    ::setenv(kHeldDatabaseLockVariable, junk, 1);
    EXPECT_FALSE(HandedOverLockFor(mine).has_value());
  }
  ::unsetenv(kHeldDatabaseLockVariable);
  ::close(mine);
  ::close(unrelated);
}

}  // namespace
}  // namespace hvq

/*
 * Tests SourceLock::Acquire and LockFilePath. Acquire must fail with kBusy and an "in use" message
 * when another holder already has a flock, a record lock or a read lock on the database, or a
 * flock or record lock on its .ldb file. While a lock is held, it must block others and a second
 * Acquire. Missing paths give kNotFound and directories give kInvalidArgument.
 */
#include "driver/source_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/testing/other_holder.h"
#include "platform/testing/temp_dir.h"

namespace hvq::driver {
namespace {

using hvq::testing::OtherHolder;
using hvq::testing::TempDir;
using hvq::testing::WriteFile;

TEST(LockFilePath, ReplacesOrAppends) {
  EXPECT_EQ(LockFilePath("/a b/data.mdb"), "/a b/data.ldb");
  // An upper-case extension is replaced too, and the stem keeps its case.
  EXPECT_EQ(LockFilePath("/x/DATA.MDB"), "/x/DATA.ldb");
  // With no extension, ".ldb" is appended.
  EXPECT_EQ(LockFilePath("/x/data"), "/x/data.ldb");
}

TEST(SourceLock, RefusesWhenInUse) {
  struct Case {
    const char* name;
    bool lock_file;  // lock the .ldb instead of the database
    std::function<bool(OtherHolder&)> take;
  };
  const Case cases[] = {
      {"flock on the database", false, &OtherHolder::FlockExclusive},
      {"record lock on the database", false, &OtherHolder::OfdRange},
      {"read lock on the database", false, &OtherHolder::OfdRead},
      {"flock on the lock file", true, &OtherHolder::FlockExclusive},
      {"record lock on the lock file", true, &OtherHolder::OfdRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = dir.path() + "data.mdb";
    WriteFile(db, "content");
    WriteFile(dir.path() + "data.ldb", "");
    // The other holder opens either the lock file or the database, as the case says.
    OtherHolder other(c.lock_file ? dir.path() + "data.ldb" : db);
    ASSERT_TRUE(c.take(other));
    auto lock = SourceLock::Acquire(db);
    EXPECT_EQ(lock.status().code(), StatusCode::kBusy)
        << lock.status().ToString();
    EXPECT_NE(lock.status().message().find("in use"), std::string::npos);
  }
}

TEST(SourceLock, HoldsTheDatabaseUntilReleased) {
  TempDir dir;
  const std::string db = dir.path() + "data.mdb";
  WriteFile(db, "content");
  // An unlocked lock file is a left-over and does not block.
  WriteFile(dir.path() + "data.ldb", "stale");
  {
    auto lock = SourceLock::Acquire(db);
    ASSERT_TRUE(lock.ok()) << lock.status().ToString();
    OtherHolder other(db);
    EXPECT_FALSE(other.FlockExclusive());
    // Reopening the file meanwhile must not drop our locks.
    ::close(::open(db.c_str(), O_RDONLY));
    EXPECT_FALSE(other.FlockExclusive());
    EXPECT_EQ(SourceLock::Acquire(db).status().code(), StatusCode::kBusy);
  }
  // The lock has left scope by now, so an exclusive flock must succeed.
  OtherHolder after(db);
  EXPECT_TRUE(after.FlockExclusive());
}

TEST(SourceLock, ReportsMissingAndNonRegular) {
  TempDir dir;
  EXPECT_EQ(SourceLock::Acquire(dir.path() + "none.mdb").status().code(),
            StatusCode::kNotFound);
  EXPECT_EQ(SourceLock::Acquire(dir.MakeSubdir("sub.mdb")).status().code(),
            StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace hvq::driver

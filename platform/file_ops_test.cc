/*
 * Tests the file-replacement calls against the real POSIX FileOps, each in a fresh TempDir. A test
 * writes files with WriteFile, runs the call, then checks the returned status, the target's
 * content and mode, and the sorted folder listing from Names, which is how a left-over temporary
 * file would show. Two tests fork a child that SIGKILLs itself inside the fill callback, so none
 * of its cleanup runs, and the parent then inspects what the killed writer left behind.
 */
#include "platform/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace hvq {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The success path: `from` is renamed over `to`, so afterwards `from` no longer exists under its
// own name.
TEST(SafeReplace, ReplacesWithinOneFolder) {
  TempDir dir;
  const std::string from = dir.path() + "new.tmp";
  const std::string to = dir.path() + "target";
  WriteFile(from, "new");
  WriteFile(to, "old");
  ReplaceOutcome out = SafeReplace(PosixFileOps(), from, to);
  EXPECT_TRUE(out.status.ok()) << out.status.ToString();
  EXPECT_TRUE(out.replaced);
  EXPECT_EQ(ReadFile(to), "new");
  EXPECT_FALSE(testing::Exists(from));
}

// The replacement keeps the target's permission bits, whatever mode the
// new file was created with.
TEST(SafeReplace, KeepsTheTargetsMode) {
  // The source is always set to 0640, unlike each target mode, so a result equal to `mode` shows
  // that the bits came from the target; the read-only 0444 target is still expected to be
  // replaced.
  for (const mode_t mode : {mode_t{0664}, mode_t{0600}, mode_t{0444}}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string from = dir.path() + "new.tmp";
    const std::string to = dir.path() + "target";
    WriteFile(from, "new");
    WriteFile(to, "old");
    ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
    ASSERT_EQ(::chmod(to.c_str(), mode), 0);
    ReplaceOutcome out = SafeReplace(PosixFileOps(), from, to);
    ASSERT_TRUE(out.status.ok()) << out.status.ToString();
    struct stat st;
    ASSERT_EQ(::stat(to.c_str(), &st), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits of st_mode.
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(ReadFile(to), "new");
  }
}

TEST(SafeReplace, RefusesWithoutTouchingTarget) {
  TempDir dir;
  const std::string sub = dir.MakeSubdir("sub");
  const std::string to = dir.path() + "target";
  WriteFile(to, "old");
  WriteFile(sub + "new", "new");
  struct Case {
    std::string from;
    StatusCode code;
  };
  // A source in another folder is refused as InvalidArgument, and a missing source as NotFound;
  // neither case may set `replaced` or change the target.
  for (const Case& c : {Case{sub + "new", StatusCode::kInvalidArgument},
                        Case{dir.path() + "missing", StatusCode::kNotFound}}) {
    ReplaceOutcome out = SafeReplace(PosixFileOps(), c.from, to);
    EXPECT_EQ(out.status.code(), c.code) << out.status.ToString();
    EXPECT_FALSE(out.replaced);
    EXPECT_EQ(ReadFile(to), "old");
  }
}

// Lists the names in `dir` (no "." / "..").
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  // directory_iterator gives no defined order, so the names are sorted before they are compared
  // with vector literals.
  std::sort(out.begin(), out.end());
  return out;
}

Status WriteAll(int fd, const std::string& data) {
  // One write call only: anything short of the full size, including -1, becomes an IoError.
  if (::write(fd, data.data(), data.size()) !=
      static_cast<ssize_t>(data.size())) {
    return Status::IoError("short write");
  }
  return Status::Ok();
}

TEST(CreateFileAtomically, CommitsOnlyCompleteFiles) {
  TempDir dir;
  // The listing afterwards must hold only this name, which contains a space, so the temporary file
  // was moved into place and not left beside it.
  const std::string path = dir.path() + "out file.bin";
  Status st = CreateFileAtomically(path, CreateMode::kMustNotExist,
                                   [](int fd) { return WriteAll(fd, "x1"); });
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(ReadFile(path), "x1");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out file.bin"});

  // A failing fill leaves nothing, not even its temporary file.
  const std::string other = dir.path() + "other";
  // The fill writes some bytes and then fails; its status is passed through unchanged, and the
  // listing shows that its temporary file was removed.
  st = CreateFileAtomically(other, CreateMode::kMustNotExist, [](int fd) {
    EXPECT_TRUE(WriteAll(fd, "partial").ok());
    return Status::IoError("disk full");
  });
  EXPECT_EQ(st.code(), StatusCode::kIoError);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out file.bin"});
}

TEST(CreateFileAtomically, NeverReplacesInMustNotExistMode) {
  TempDir dir;
  const std::string path = dir.path() + "target";
  WriteFile(path, "old");
  Status st = CreateFileAtomically(path, CreateMode::kMustNotExist,
                                   [](int fd) { return WriteAll(fd, "new"); });
  EXPECT_EQ(st.code(), StatusCode::kAlreadyExists);
  // The target appearing while the content is written is not replaced
  // either.
  const std::string late = dir.path() + "late";
  // The fill creates `late` itself while writing, standing in for another process; the commit must
  // then fail with AlreadyExists and keep "theirs".
  st = CreateFileAtomically(late, CreateMode::kMustNotExist, [&](int fd) {
    WriteFile(late, "theirs");
    return WriteAll(fd, "ours");
  });
  EXPECT_EQ(st.code(), StatusCode::kAlreadyExists);
  EXPECT_EQ(ReadFile(late), "theirs");
  EXPECT_EQ(ReadFile(path), "old");
  // Neither failed call may leave a temporary file behind.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"late", "target"}));

  // kReplace on the existing path goes through SafeReplace and succeeds.
  st = CreateFileAtomically(path, CreateMode::kReplace,
                            [](int fd) { return WriteAll(fd, "new"); });
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(ReadFile(path), "new");
}

// A process killed while the content is being written leaves no file under
// the final name (at most its temporary file).
TEST(CreateFileAtomically, KilledWriterLeavesNoFile) {
  TempDir dir;
  const std::string path = dir.path() + "data_repair.mdb";
  // `_exit(0)` is reached only if the SIGKILL did not happen, and WIFSIGNALED then fails the test.
  pid_t pid = ::fork();
  if (pid == 0) {
    (void)CreateFileAtomically(path, CreateMode::kMustNotExist, [](int fd) {
      (void)WriteAll(fd, std::string(100000, 'x'));
      ::raise(SIGKILL);
      return Status::Ok();
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(testing::Exists(path));
  for (const std::string& name : Names(dir.path())) {
    // rfind(prefix, 0) == 0 tests whether the name starts with the prefix, so anything left must
    // be a temporary file of this path's naming.
    EXPECT_EQ(name.rfind(".data_repair.mdb.tmp-", 0), 0u) << name;
  }
}

TEST(CreateFileAtomically, ReportsUnwritableFolder) {
  TempDir dir;
  Status st =
      CreateFileAtomically(dir.path() + "missing/f", CreateMode::kMustNotExist,
                           [](int) { return Status::Ok(); });
  // The folder does not exist, so the temporary file cannot be created there and NotFound is
  // reported.
  EXPECT_EQ(st.code(), StatusCode::kNotFound) << st.ToString();
}

// Left-overs of killed writers are removed; a live writer's temporary
// file, and names that only look alike, are not.
TEST(RemoveStaleTemporaries, OnlyUnheldFilesOfOurNaming) {
  TempDir dir;
  const std::string path = dir.path() + "data_repair.mdb";
  pid_t pid = ::fork();
  if (pid == 0) {
    (void)CreateFileAtomically(path, CreateMode::kMustNotExist, [](int fd) {
      (void)WriteAll(fd, "partial");
      ::raise(SIGKILL);
      return Status::Ok();
    });
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  // The killed child leaves exactly one file, its temporary; its flock ended with the process.
  ASSERT_EQ(Names(dir.path()).size(), 1u);
  // Decoys that share most of the naming: suffixes of three and of seven characters, another base
  // name, no leading dot, and a suffix containing a dot. All of them must survive the cleanup.
  const std::vector<std::string> unrelated = {
      ".data_repair.mdb.tmp-abc", ".data_repair.mdb.tmp-abcdefg",
      ".data.mdb.tmp-abcdef", "data_repair.mdb.tmp-abcdef",
      ".data_repair.mdb.tmp-ab.def"};
  for (const std::string& name : unrelated) WriteFile(dir.path() + name, "x");

  bool live_kept = false;
  // Inside the fill this writer is alive and holds the lock on its own temporary, so the cleanup
  // must remove only the child's file (count 1) and keep this one.
  Status st = CreateFileAtomically(path, CreateMode::kMustNotExist, [&](int) {
    // While this writer lives, the run of another cleans up.
    Result<int> removed = RemoveStaleTemporaries(path);
    EXPECT_TRUE(removed.ok() && *removed == 1);
    size_t temporaries = 0;
    // Counts the temporaries of this naming while excluding the decoys; exactly one, this writer's
    // own, must remain.
    for (const std::string& n : Names(dir.path())) {
      if (n.rfind(".data_repair.mdb.tmp-", 0) == 0 &&
          std::find(unrelated.begin(), unrelated.end(), n) == unrelated.end()) {
        ++temporaries;
      }
    }
    live_kept = temporaries == 1;
    return Status::Ok();
  });
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_TRUE(live_kept);
  // After the commit the folder holds only the untouched decoys and the final file.
  std::vector<std::string> expected = unrelated;
  expected.push_back("data_repair.mdb");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(dir.path()), expected);
}

TEST(SafeReplace, RefusesALinkAsTarget) {
  TempDir dir;
  const std::string real = dir.path() + "real";
  const std::string link = dir.path() + "link";
  const std::string from = dir.path() + "new";
  WriteFile(real, "old");
  WriteFile(from, "new");
  // The link target is relative and resolves inside the same folder; SafeReplace must refuse the
  // link rather than rename over it.
  std::filesystem::create_symlink("real", link);
  ReplaceOutcome out = SafeReplace(PosixFileOps(), from, link);
  EXPECT_EQ(out.status.code(), StatusCode::kInvalidArgument);
  EXPECT_FALSE(out.replaced);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "old");
}

TEST(ReplaceWithCopy, ReplacesAcrossFoldersKeepingMode) {
  TempDir dir;
  const std::string from = dir.MakeSubdir("a") + "copy";
  const std::string to = dir.MakeSubdir("b") + "target";
  // char(i * 7) wraps modulo 256 (for example i = 37 gives 259, which becomes 3), so the content
  // holds NULs and all byte values, and a copy that stops at a NUL or short would fail the
  // comparison.
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7);
  WriteFile(from, content);
  WriteFile(to, "old");
  ASSERT_EQ(::chmod(to.c_str(), 0604), 0);
  Status st = ReplaceWithCopy(from, to);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_TRUE(ReadFile(to) == content);
  EXPECT_TRUE(ReadFile(from) == content);
  struct stat s;
  ASSERT_EQ(::stat(to.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0604u);
  // Folder b holds only the target, so the temporary file written beside it is gone.
  EXPECT_EQ(Names(DirectoryOf(to)), std::vector<std::string>{"target"});
  // A missing source gives NotFound and leaves the previous copy in place.
  EXPECT_EQ(ReplaceWithCopy(dir.path() + "missing", to).code(),
            StatusCode::kNotFound);
  EXPECT_TRUE(ReadFile(to) == content);
}

TEST(DirectoryOf, KeepsSeparator) {
  // The trailing '/' is kept: "/a/b" gives "/a/", and a bare name gives "./".
  EXPECT_EQ(DirectoryOf("/a/b"), "/a/");
  EXPECT_EQ(DirectoryOf("b"), "./");
}

}  // namespace
}  // namespace hvq

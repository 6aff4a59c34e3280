// The repair beside other processes, through unixODBC and the real driver:
// a writer that locks data.mdb before writing, a second repair of the same
// folder, and the left-overs of a repair killed while writing, on a disk
// with room for one copy only. Runs are held at chosen steps through the
// repair's step hook, never timed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/dump_compare.h"
#include "platform/testing/temp_dir.h"
#include "repair/repair_database.h"
#include "repair/testing/child_process.h"
#include "repair/testing/real_repair.h"

namespace hvq {
namespace {

using testing::GenerateDatabase;
using testing::ReadFile;
using testing::RegisterDriver;
using testing::RepairChild;
using testing::RunCommand;
using testing::ShellQuote;
using testing::TempDir;

std::string Dump(const std::string& file) {
  return testing::DumpRows(HVQ_JETTOOL, file);
}

bool Checks(const std::string& file) {
  return testing::PassesCheck(HVQ_JETTOOL, file);
}

// Names and contents of a folder's entries (links by their target text,
// folders by their listing).
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (e.is_symlink()) {
      out[name] = "link:" + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[name] = ReadFile(e.path().string()).value_or("<unreadable>");
    } else {
      out[name] = "<other>";
    }
  }
  return out;
}

size_t CountTemporaries(const std::string& folder) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename().string().rfind(".data_repair.mdb.tmp-", 0) == 0) {
      ++n;
    }
  }
  return n;
}

// A text value of the database, long and found once in its dump: the
// writer changes it in the file's bytes.
std::string PickMarker(const std::string& dump) {
  size_t pos = 0;
  while ((pos = dump.find("\"", pos)) != std::string::npos) {
    size_t end = dump.find('"', pos + 1);
    if (end == std::string::npos) break;
    std::string text = dump.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    bool plain = text.size() >= 12;
    for (char c : text) plain = plain && std::isalnum((unsigned char)c);
    if (plain && dump.find(text) == dump.rfind(text)) return text;
  }
  return "";
}

std::string Changed(std::string marker) {
  marker[0] = marker[0] == 'Q' ? 'R' : 'Q';
  return marker;
}

enum class WriterLock { kFlock, kOfd, kProcess };

bool TakeWriteLock(int fd, WriterLock kind) {
  if (kind == WriterLock::kFlock) return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, kind == WriterLock::kOfd ? F_OFD_SETLK : F_SETLK, &fl) ==
         0;
}

// Replaces every occurrence of `from` (as stored: one byte or two per
// character) by `to` in the file open at `fd`. False when none was found.
bool Rewrite(int fd, const std::string& from, const std::string& to) {
  std::string bytes;
  char buf[65536];
  ssize_t n;
  off_t at = 0;
  while ((n = ::pread(fd, buf, sizeof buf, at)) > 0) {
    bytes.append(buf, n);
    at += n;
  }
  auto wide = [](const std::string& s) {
    std::string w;
    for (char c : s) w += std::string{c, '\0'};
    return w;
  };
  bool found = false;
  for (const auto& [old_text, new_text] :
       {std::pair{from, to}, std::pair{wide(from), wide(to)}}) {
    for (size_t p = bytes.find(old_text); p != std::string::npos;
         p = bytes.find(old_text, p + 1)) {
      found = true;
      if (::pwrite(fd, new_text.data(), new_text.size(), p) !=
          static_cast<ssize_t>(new_text.size())) {
        return false;
      }
    }
  }
  return found && ::fsync(fd) == 0;
}

// A program that writes to data.mdb the moment it can take the lock: it
// tries without waiting, over and over, and after locking makes sure the
// name still is the file it locked. Reports 'w' (waiting) after its first
// refused try, then 'd' (done) or 'x' (failed).
class WriterChild {
 public:
  WriterChild(const std::string& path, WriterLock kind, const std::string& from,
              const std::string& to) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      bool told = false;
      while (true) {
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct stat held, named;
        if (fd >= 0 && TakeWriteLock(fd, kind) && ::fstat(fd, &held) == 0 &&
            ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
          char r = Rewrite(fd, from, to) ? 'd' : 'x';
          (void)!::write(fds[1], &r, 1);
          ::_exit(0);
        }
        if (fd >= 0) ::close(fd);
        if (!told) (void)!::write(fds[1], "w", 1);
        told = true;
        struct timespec pause = {0, 200000};
        ::nanosleep(&pause, nullptr);
      }
    }
    ::close(fds[1]);
    report_ = fds[0];
  }
  ~WriterChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  // The next report; '?' when the writer ended without one.
  char Next() {
    char c = '?';
    return ::read(report_, &c, 1) == 1 ? c : '?';
  }
  // The final report.
  char Finish() {
    char c, last = '?';
    while (::read(report_, &c, 1) == 1) last = c;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return last;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

struct Folder {
  TempDir tmp;
  std::string sysini = RegisterDriver(tmp, HVQ_ACCESS_SETUP);
  std::string folder = tmp.MakeSubdir("Prog 程式 folder");
  std::string db = folder + "data.mdb";
};

// The writer starts while a repair is held at each step. Once data.mdb is
// held it must wait; its write must be in data.mdb at the end, whichever
// lock it honours.
TEST(ConcurrentWriter, WriteSurvivesAtEveryStep) {
  const std::vector<RepairStep> steps = {
      RepairStep::kFolderLocked, RepairStep::kDatabaseLocked,
      RepairStep::kFolderCleared, RepairStep::kDriverReturned,
      RepairStep::kReplaced};
  for (WriterLock kind :
       {WriterLock::kFlock, WriterLock::kOfd, WriterLock::kProcess}) {
    for (RepairStep step : steps) {
      SCOPED_TRACE("lock " + std::to_string(static_cast<int>(kind)) +
                   ", step " + std::to_string(static_cast<int>(step)));
      Folder f;
      ASSERT_EQ(GenerateDatabase(HVQ_JETTOOL, f.db, 40, 11), "");
      const std::string marker = PickMarker(Dump(f.db));
      ASSERT_FALSE(marker.empty());

      RepairChild repair(f.sysini, f.folder, {.pause_at = step});
      ASSERT_TRUE(repair.WaitForStep(step));
      WriterChild writer(f.db, kind, marker, Changed(marker));
      const char first = writer.Next();
      // Held from its lock until the replacement has the name; after that
      // the writer locks the new file.
      if (step != RepairStep::kFolderLocked && step != RepairStep::kReplaced) {
        EXPECT_EQ(first, 'w') << "the writer got in while data.mdb was held";
      }
      repair.Release();
      EXPECT_EQ(repair.Finish(), kSuccessMessage);
      EXPECT_EQ(first == 'w' ? writer.Finish() : first, 'd');

      const std::string after = Dump(f.db);
      EXPECT_NE(after.find(Changed(marker)), std::string::npos)
          << "the write was lost";
      EXPECT_EQ(after.find(marker), std::string::npos);
      EXPECT_TRUE(Checks(f.db));
      EXPECT_FALSE(testing::Exists(f.folder + "data_repair.mdb"));
    }
  }
}

// Repair and writer started together, no hold: the write survives, and
// the repair either succeeds or says it failed.
TEST(ConcurrentWriter, WriteSurvivesAtNaturalTiming) {
  int succeeded = 0, failed = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    Folder f;
    ASSERT_EQ(GenerateDatabase(HVQ_JETTOOL, f.db, 40, round), "");
    const std::string marker = PickMarker(Dump(f.db));
    ASSERT_FALSE(marker.empty());
    RepairChild repair(f.sysini, f.folder, {});
    WriterChild writer(f.db, static_cast<WriterLock>(round % 3), marker,
                       Changed(marker));
    const std::string shown = repair.Finish();
    EXPECT_EQ(writer.Finish(), 'd');
    EXPECT_TRUE(shown == kSuccessMessage || shown == kFailureMessage) << shown;
    (shown == kSuccessMessage ? succeeded : failed)++;
    const std::string after = Dump(f.db);
    EXPECT_NE(after.find(Changed(marker)), std::string::npos)
        << "the write was lost";
    EXPECT_EQ(after.find(marker), std::string::npos);
    EXPECT_FALSE(testing::Exists(f.folder + "data_repair.mdb"));
  }
  std::printf("natural timing: %d repairs succeeded, %d failed\n", succeeded,
              failed);
}

// A second repair while the first is held at each step: it ends with the
// failure message and changes nothing in the folder; the first completes.
TEST(TwoRepairs, SecondTouchesNothingOfALiveRun) {
  const std::vector<RepairStep> steps = {
      RepairStep::kFolderLocked, RepairStep::kDatabaseLocked,
      RepairStep::kFolderCleared, RepairStep::kDriverReturned,
      RepairStep::kReplaced};
  for (RepairStep step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    Folder f;
    ASSERT_EQ(GenerateDatabase(HVQ_JETTOOL, f.db, 300, 5), "");
    const std::string before = Dump(f.db);

    RepairChild first(f.sysini, f.folder, {.pause_at = step});
    ASSERT_TRUE(first.WaitForStep(step));
    const auto held = Snapshot(f.folder);
    if (step == RepairStep::kDriverReturned) {
      EXPECT_EQ(held.count("data_repair.mdb"), 1u);
    }
    RepairChild second(f.sysini, f.folder,
                       {.lock_wait = std::chrono::milliseconds(0)});
    EXPECT_EQ(second.Finish(), kFailureMessage);
    EXPECT_EQ(Snapshot(f.folder), held) << "the second run changed the folder";

    first.Release();
    EXPECT_EQ(first.Finish(), kSuccessMessage);
    EXPECT_EQ(Dump(f.db), before);
    EXPECT_TRUE(Checks(f.db));
    EXPECT_FALSE(testing::Exists(f.folder + "data_repair.mdb"));
  }
}

// A second repair that may wait does so until the first has finished, then
// runs as an ordinary repair.
TEST(TwoRepairs, SecondWaitsForTheFirst) {
  Folder f;
  ASSERT_EQ(GenerateDatabase(HVQ_JETTOOL, f.db, 300, 6), "");
  const std::string before = Dump(f.db);
  RepairChild first(f.sysini, f.folder,
                    {.pause_at = RepairStep::kDriverReturned});
  ASSERT_TRUE(first.WaitForStep(RepairStep::kDriverReturned));
  RepairChild second(f.sysini, f.folder,
                     {.lock_wait = std::chrono::milliseconds(600000)});
  ASSERT_TRUE(second.WaitForStep(RepairStep::kWaitingForFolder));
  first.Release();
  EXPECT_EQ(first.Finish(), kSuccessMessage);
  EXPECT_EQ(second.Finish(), kSuccessMessage);
  EXPECT_EQ(Dump(f.db), before);
  EXPECT_TRUE(Checks(f.db));
  EXPECT_EQ(Snapshot(f.folder).size(), 1u);
}

// A small file system of its own, unmounted at the end.
class SmallDisk {
 public:
  SmallDisk(const std::string& where, size_t bytes) : where_(where) {
    std::filesystem::create_directories(where);
    const std::string opts = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};

// A repair killed while the driver writes its copy leaves a temporary file.
// On a disk with room for data.mdb and one copy, the next repair must
// remove it to succeed.
TEST(Leftovers, KilledRunThenDiskWithRoomForOneCopy) {
  TempDir tmp;
  const std::string sysini = RegisterDriver(tmp, HVQ_ACCESS_SETUP);
  const std::string source = tmp.path() + "source.mdb";
  int rc = 0;
  std::string out =
      RunCommand(ShellQuote(HVQ_JETTOOL) + " generate " + ShellQuote(source) +
                     " --rows 6000 --value-size 200 --seed 9 2>&1",
                 &rc);
  ASSERT_EQ(rc, 0) << out;
  const std::string reference = tmp.path() + "reference.mdb";
  out = RunCommand(ShellQuote(HVQ_JETTOOL) + " compact " + ShellQuote(source) +
                       " " + ShellQuote(reference) + " 2>&1",
                   &rc);
  ASSERT_EQ(rc, 0) << out;
  const size_t db_size = std::filesystem::file_size(source);
  const size_t copy_size = std::filesystem::file_size(reference);
  const size_t slack = 256 * 1024;  // folder entries and page rounding
  ASSERT_GT(copy_size, 2 * slack) << "the copy is too small for the test";

  const std::string mount_point = tmp.path() + "disk";
  SmallDisk disk(mount_point, db_size + copy_size + slack);
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and "
                    "CAP_SYS_ADMIN)";
  }
  const std::string folder = mount_point + "/prog/";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(source, folder + "data.mdb");
  const std::string before = Dump(folder + "data.mdb");

  // The file size limit kills the run (SIGXFSZ) once its copy has grown to
  // three quarters of the whole.
  RepairChild killed(sysini, folder, {.in_child = [&] {
                       struct rlimit core = {0, 0};
                       ::setrlimit(RLIMIT_CORE, &core);
                       rlim_t limit = copy_size * 3 / 4;
                       struct rlimit fsize = {limit, limit};
                       ::setrlimit(RLIMIT_FSIZE, &fsize);
                     }});
  ASSERT_EQ(killed.Finish(), "<killed>");
  ASSERT_EQ(CountTemporaries(folder), 1u);
  ASSERT_EQ(Dump(folder + "data.mdb"), before);

  RepairChild next(sysini, folder, {});
  EXPECT_EQ(next.Finish(), kSuccessMessage);
  EXPECT_EQ(CountTemporaries(folder), 0u);
  EXPECT_EQ(Dump(folder + "data.mdb"), before);
  EXPECT_EQ(Snapshot(folder).size(), 1u);
}

}  // namespace
}  // namespace hvq

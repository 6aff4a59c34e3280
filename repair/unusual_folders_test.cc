// The repair in unusual program folders, through unixODBC and the real
// driver: folder names that hold ";KEY=" text, a data.mdb that is a
// symbolic link, odd things named data_repair.mdb, a lock file in another
// case, and a shared folder repaired by a member of its group.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/ascii.h"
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
using testing::WriteFile;

std::string Dump(const std::string& file) {
  return testing::DumpRows(HVQ_JETTOOL, file);
}

bool Checks(const std::string& file) {
  return testing::PassesCheck(HVQ_JETTOOL, file);
}

// Every path under `root`, for telling what a run created or removed.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out.insert(e.path().string());
  }
  return out;
}

// One small database, made once and copied into each case's folder.
const std::string& SampleDatabase() {
  static TempDir* dir = new TempDir;
  static const std::string path = dir->path() + "sample.mdb";
  static const std::string error = GenerateDatabase(HVQ_JETTOOL, path, 30, 4);
  EXPECT_EQ(error, "");
  return path;
}

// Program folders whose names hold ";KEY=" text (the keys of the repair's
// own text and others the driver reads, in upper and lower case, alone and
// nested): the repair compacts data.mdb in place and nothing appears or
// vanishes elsewhere. The driver's tests go through every key it knows.
TEST(UnusualFolders, NamesHoldingEveryKnownKey) {
  const std::string sample_dump = Dump(SampleDatabase());
  size_t runs = 0;
  const std::vector<std::string> keys = {
      "PWD",        "DBQ",       "DataDirectory", "MaxScanRows",
      "COMPACT_DB", "REPAIR_DB", "DSN",           "UID"};
  for (const std::string& known : keys) {
    const std::string lower = hvq::AsciiLower(known);
    const std::vector<std::string> names = {
        "a;" + std::string(known) + "=b",
        "p;" + lower + "=/q ;" + lower + "=r"};
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      TempDir tmp;
      const std::string sysini = RegisterDriver(tmp, HVQ_ACCESS_SETUP);
      const std::string folder = tmp.MakeSubdir(name);
      std::filesystem::copy_file(SampleDatabase(), folder + "data.mdb");
      const std::set<std::string> before = Tree(tmp.path());

      RepairChild run(sysini, folder, {});
      EXPECT_EQ(run.Finish(), kSuccessMessage);
      EXPECT_EQ(Tree(tmp.path()), before) << "files appeared or vanished";
      EXPECT_EQ(Dump(folder + "data.mdb"), sample_dump);
      EXPECT_TRUE(Checks(folder + "data.mdb"));
      ++runs;
    }
  }
  EXPECT_EQ(runs, keys.size() * 2);
}

// data.mdb as a symbolic link: the file it names is replaced in its own
// folder and the link stays; a dangling link is a missing database.
TEST(UnusualFolders, DatabaseIsASymbolicLink) {
  struct Case {
    const char* name;
    const char* link_text;    // "{store}" stands for the store folder
    const char* second_link;  // link2 in the program folder, or nullptr
    bool repaired;
  };
  const std::vector<Case> cases = {
      {"relative link to another folder", "../store/real.mdb", nullptr, true},
      {"absolute link", "{store}real.mdb", nullptr, true},
      {"link to a link", "link2", "../store/real.mdb", true},
      {"link within the folder", "real.mdb", nullptr, true},
      {"dangling link", "../store/none.mdb", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string sysini = RegisterDriver(tmp, HVQ_ACCESS_SETUP);
    const std::string folder = tmp.MakeSubdir("prog");
    const std::string store = tmp.MakeSubdir("store");
    const bool in_folder = std::string(c.link_text) == "real.mdb";
    const std::string target = (in_folder ? folder : store) + "real.mdb";
    std::filesystem::copy_file(SampleDatabase(), target);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    std::string link_text = c.link_text;
    if (link_text.rfind("{store}", 0) == 0) link_text = store + "real.mdb";
    std::filesystem::create_symlink(link_text, folder + "data.mdb");
    if (c.second_link) {
      std::filesystem::create_symlink(c.second_link, folder + "link2");
    }
    const std::string before = Dump(target);
    const std::set<std::string> tree = Tree(tmp.path());

    RepairChild run(sysini, folder, {});
    EXPECT_EQ(run.Finish(), c.repaired ? kSuccessMessage : kFailureMessage);
    EXPECT_EQ(Tree(tmp.path()), tree) << "files appeared or vanished";
    EXPECT_TRUE(std::filesystem::is_symlink(folder + "data.mdb"));
    EXPECT_EQ(std::filesystem::read_symlink(folder + "data.mdb").string(),
              link_text);
    EXPECT_EQ(Dump(target), before);
    struct stat st;
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (c.repaired) {
      EXPECT_TRUE(Checks(target));
    }
  }
}

// Whatever is named data_repair.mdb, the run goes ahead without losing
// anything that might be data; a held lock file in any case spelling
// stops it, a left-over one does not.
TEST(UnusualFolders, OddRepairPathsAndLockFiles) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder, const std::string& other)>
        prepare;
    const char* lock_file;  // held by another open file, or nullptr
    bool repaired;
    std::function<void(const std::string& folder, const std::string& other)>
        check;
  };
  auto nothing = [](const std::string&, const std::string&) {};
  const std::vector<Case> cases = {
      {"dangling link",
       [](const std::string& f, const std::string&) {
         std::filesystem::create_symlink("/nonexistent/x",
                                         f + "data_repair.mdb");
       },
       nullptr, true, nothing},
      {"link to a file elsewhere",
       [](const std::string& f, const std::string& o) {
         WriteFile(o + "keep.txt", "precious");
         std::filesystem::create_symlink(o + "keep.txt", f + "data_repair.mdb");
       },
       nullptr, true,
       [](const std::string&, const std::string& o) {
         EXPECT_EQ(ReadFile(o + "keep.txt"), "precious");
       }},
      {"empty folder",
       [](const std::string& f, const std::string&) {
         std::filesystem::create_directory(f + "data_repair.mdb");
       },
       nullptr, true, nothing},
      {"folder with contents",
       [](const std::string& f, const std::string&) {
         std::filesystem::create_directory(f + "data_repair.mdb");
         WriteFile(f + "data_repair.mdb/notes.txt", "precious");
       },
       nullptr, true,
       [](const std::string& f, const std::string&) {
         size_t kept = 0;
         for (const auto& e : std::filesystem::directory_iterator(f)) {
           std::string n = e.path().filename().string();
           if (n.rfind("data_repair.mdb.kept-", 0) == 0) {
             ++kept;
             EXPECT_EQ(ReadFile(e.path().string() + "/notes.txt"), "precious");
           }
         }
         EXPECT_EQ(kept, 1u);
       }},
      {"fifo",
       [](const std::string& f, const std::string&) {
         ASSERT_EQ(::mkfifo((f + "data_repair.mdb").c_str(), 0644), 0);
       },
       nullptr, true, nothing},
      {"DATA.LDB held", nothing, "DATA.LDB", false, nothing},
      {"Data.Ldb held", nothing, "Data.Ldb", false, nothing},
      {"data.ldb left over, unlocked",
       [](const std::string& f, const std::string&) {
         WriteFile(f + "DATA.LDB", "");
       },
       nullptr, true, nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string sysini = RegisterDriver(tmp, HVQ_ACCESS_SETUP);
    const std::string folder = tmp.MakeSubdir("prog");
    const std::string other = tmp.MakeSubdir("other");
    const std::string db = folder + "data.mdb";
    std::filesystem::copy_file(SampleDatabase(), db);
    const std::string original = *ReadFile(db);
    c.prepare(folder, other);
    int held = -1;
    if (c.lock_file) {
      WriteFile(folder + c.lock_file, "");
      held = ::open((folder + c.lock_file).c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }

    RepairChild run(sysini, folder, {});
    EXPECT_EQ(run.Finish(), c.repaired ? kSuccessMessage : kFailureMessage);
    if (held >= 0) ::close(held);
    if (c.repaired) {
      EXPECT_EQ(Dump(db), Dump(SampleDatabase()));
      EXPECT_TRUE(Checks(db));
      EXPECT_FALSE(std::filesystem::exists(
          std::filesystem::symlink_status(folder + "data_repair.mdb")));
    } else {
      EXPECT_TRUE(ReadFile(db) == original) << "data.mdb changed";
    }
    c.check(folder, other);
  }
}

// A shared folder repaired by a member of its group, run as that user with
// setpriv: owner and group of data.mdb are kept, or, where this user may
// not keep them, data.mdb is left exactly as it was and the run fails.
TEST(UnusualFolders, SharedFolderOwnership) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up other users";
  if (!std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "setpriv not installed";
  }
  constexpr uid_t kUser = 4321;     // primary group 4321
  constexpr gid_t kShared = 5000;   // the user is a member
  constexpr gid_t kForeign = 6000;  // the user is not
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool repaired;
  };
  const std::vector<Case> cases = {
      {"own file in the shared group", kUser, kShared, 0664, true},
      {"own file in the user's group", kUser, kUser, 0644, true},
      {"another owner's file", 0, kShared, 0664, false},
      {"own file in a group the user is not in", kUser, kForeign, 0664, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string sysini = RegisterDriver(tmp, HVQ_ACCESS_SETUP);
    const std::string home = tmp.MakeSubdir("home");
    const std::string folder = tmp.MakeSubdir("shared");
    ASSERT_EQ(::chown(folder.c_str(), 0, kShared), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    std::filesystem::copy_file(HVQ_REPAIR_CLI, folder + "hvq_repair_cli");
    const std::string db = folder + "data.mdb";
    std::filesystem::copy_file(SampleDatabase(), db);
    ASSERT_EQ(::chown(db.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(db.c_str(), c.mode), 0);
    const std::string original = *ReadFile(db);

    int rc = 0;
    const std::string out = RunCommand(
        "env ODBCSYSINI=" + ShellQuote(sysini) + " HOME=" + ShellQuote(home) +
            " /usr/bin/setpriv --reuid=" + std::to_string(kUser) + " --regid=" +
            std::to_string(kUser) + " --groups=" + std::to_string(kShared) +
            " " + ShellQuote(folder + "hvq_repair_cli") + " 2>&1",
        &rc);
    EXPECT_EQ(out, c.repaired ? "HVQ_Repair: 資料庫修護成功！\n"
                              : "HVQ_Repair: 資料庫修護失敗！\n");
    struct stat st;
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (c.repaired) {
      EXPECT_EQ(Dump(db), Dump(SampleDatabase()));
    } else {
      EXPECT_TRUE(ReadFile(db) == original) << "data.mdb changed";
    }
    EXPECT_FALSE(testing::Exists(folder + "data_repair.mdb"));
  }
}

}  // namespace
}  // namespace hvq

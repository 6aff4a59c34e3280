// The repair's file handling and messages, with the installer, the program
// path and individual file-system steps substituted.
#include "repair/repair_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "repair/testing/fake_installer.h"

namespace hvq {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Each case expects the folder bytes to be pasted unchanged three times, so blanks, UTF-8 and a
// double-byte character whose second byte is a backslash must come through with no quoting,
// escaping or conversion; only the closing two NULs are added.
TEST(CompactionAttributes, BytesForFolders) {
  struct Case {
    const char* name;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"plain", "/opt/hvq/"},
      {"blanks", "/home/user/My Tools/HVQ 2005/"},
      {"utf8", "/home/使用者/資料/"},
      // 0xA5 0x5C is a Big5 character whose second byte is '\'.
      {"big5 trail byte backslash", std::string("/data/\xa5\x5c\xb3\x5c/")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = c.folder;
    // The NULs come from std::string(2, '\0') because appending a string literal would stop at its
    // first NUL and add nothing.
    const std::string expected =
        "COMPACT_DB=" + f + "data.mdb " + f +
        "data_repair.mdb General;PWD=pinrok36248153xuvqz;DataDirectory=" + f +
        ";MaxScanRows=20" + std::string(2, '\0');
    EXPECT_EQ(BuildCompactionAttributes(f), expected);
  }
  // The literal example of a Windows folder, byte for byte.
  static const char kExample[] =
      "COMPACT_DB=C:\\Tools\\data.mdb C:\\Tools\\data_repair.mdb "
      "General;PWD=pinrok36248153xuvqz;DataDirectory=C:\\Tools\\;"
      "MaxScanRows=20\0";
  // kExample holds an explicit "\0" plus the literal's own terminator, so sizeof counts both and
  // the string ends with two NULs. The folder ends in a backslash, not '/', which shows the names
  // are appended without any separator being checked or added.
  EXPECT_EQ(BuildCompactionAttributes("C:\\Tools\\"),
            std::string(kExample, sizeof kExample));
}

TEST(OutcomeMessages, AreTheBig5Texts) {
  // Building a std::string from a char pointer stops at the first NUL, so a length of 16 shows
  // that no byte of either text is a NUL.
  EXPECT_EQ(std::string(kSuccessMessage).size(), 16u);
  EXPECT_EQ(std::string(kFailureMessage).size(), 16u);
  EXPECT_EQ(*Cp950ToUtf8(kSuccessMessage), "資料庫修護成功！");
  EXPECT_EQ(*Cp950ToUtf8(kFailureMessage), "資料庫修護失敗！");
}

// Keeps each message as its own entry, so the tests can check that exactly one message was shown
// per run, and which one.
class RecordingSink : public MessageSink {
 public:
  void ShowMessage(std::string_view text) override { shown.emplace_back(text); }
  std::vector<std::string> shown;
};

using testing::FakeInstaller;

// The real file calls, with one step made to fail.
class FaultyFileOps : public FileOps {
 public:
  // Each instance fails at most the one step it was given; kNone and the calls without a case here
  // (FileExists, DeleteFile, CopyMode) pass straight through to the real calls.
  enum class Step { kNone, kCopyOwner, kSyncFile, kRename, kSyncDir, kLink };
  explicit FaultyFileOps(Step fail) : fail_(fail) {}
  bool FileExists(const std::string& p) override {
    return PosixFileOps().FileExists(p);
  }
  Status DeleteFile(const std::string& p) override {
    return PosixFileOps().DeleteFile(p);
  }
  Status SyncFile(const std::string& p) override {
    // The injected error returns before the real call, so the file system is left exactly as the
    // failing step found it.
    if (fail_ == Step::kSyncFile) return Status::IoError("injected fsync");
    return PosixFileOps().SyncFile(p);
  }
  Status Rename(const std::string& a, const std::string& b) override {
    if (fail_ == Step::kRename) return Status::IoError("injected rename");
    return PosixFileOps().Rename(a, b);
  }
  Status SyncDir(const std::string& d) override {
    if (fail_ == Step::kSyncDir) return Status::IoError("injected dir fsync");
    return PosixFileOps().SyncDir(d);
  }
  void CopyMode(const std::string& a, const std::string& b) override {
    PosixFileOps().CopyMode(a, b);
  }
  Status CopyOwner(const std::string& a, const std::string& b) override {
    // Returned as PermissionDenied, the error for an owner or group that this user cannot keep,
    // unlike the IoError of the other steps.
    if (fail_ == Step::kCopyOwner) {
      return Status::PermissionDenied("injected owner change");
    }
    return PosixFileOps().CopyOwner(a, b);
  }
  Status Link(const std::string& a, const std::string& b) override {
    if (fail_ == Step::kLink) return Status::IoError("injected link");
    return PosixFileOps().Link(a, b);
  }

 private:
  Step fail_;
};

// Three different contents, so each check can tell which file ended up under which name.
constexpr char kOriginal[] = "original database bytes";
constexpr char kCompacted[] = "compacted";
constexpr char kStale[] = "stale scratch from an earlier run";

// Every Fixture has its own temporary folder, named with a blank and non-ASCII characters.
// exe_name points at a file inside it, so the repair's program folder is that folder with its
// trailing '/'.
struct Fixture {
  TempDir dir;
  std::string folder = dir.MakeSubdir("prog folder 程式");
  std::string db = folder + "data.mdb";
  std::string scratch = folder + "data_repair.mdb";
  FakeInstaller installer;
  RecordingSink sink;
  FaultyFileOps files{FaultyFileOps::Step::kNone};

  // With no ops given, the fixture's pass-through FaultyFileOps is used.
  RepairEnvironment Env(FileOps* ops = nullptr) {
    RepairEnvironment env;
    env.exe_name = [this] {
      return Result<std::string>(folder + "HVQ_Repair");
    };
    env.files = ops ? ops : &files;
    env.installer = &installer;
    env.messages = &sink;
    return env;
  }
  // A driver that writes `content` as the compacted file and answers `rc`.
  std::function<int()> Driver(int rc, const char* content) {
    // The lambda captures this, so it must not outlive the Fixture. A null content writes no
    // scratch file: the driver answers rc without output.
    return [this, rc, content] {
      if (content) WriteFile(scratch, content);
      return rc;
    };
  }
};

// Only the low 16 bits matter. 0x10001 & 0xFFFF is 1 and succeeds, 0x10000 gives 0 and -1 gives
// 0xFFFF, and both fail. A success without output leaves data.mdb unchanged and still shows the
// success message.
TEST(RepairDatabase, DriverResults) {
  struct Case {
    const char* name;
    int driver_result;
    bool writes_output;
    const char* expect_db;  // nullptr: data.mdb must not exist
    const char* expect_message;
  };
  const std::vector<Case> cases = {
      {"success replaces", 1, true, kCompacted, kSuccessMessage},
      {"low 16 bits are 1", 0x10001, true, kCompacted, kSuccessMessage},
      {"result 0 fails", 0, true, kOriginal, kFailureMessage},
      {"result 2 fails", 2, true, kOriginal, kFailureMessage},
      {"result -1 fails", -1, true, kOriginal, kFailureMessage},
      {"high bits only fail", 0x10000, true, kOriginal, kFailureMessage},
      {"success without output", 1, false, kOriginal, kSuccessMessage},
      {"failure without output", 0, false, kOriginal, kFailureMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    WriteFile(f.db, kOriginal);
    f.installer.behaviour =
        f.Driver(c.driver_result, c.writes_output ? kCompacted : nullptr);
    RepairDatabase(f.Env());
    EXPECT_EQ(f.installer.calls, 1);
    EXPECT_EQ(f.installer.last_request, 1);
    EXPECT_EQ(f.installer.last_driver, "Microsoft Access Driver (*.mdb)");
    EXPECT_EQ(f.installer.last_attributes, BuildCompactionAttributes(f.folder));
    EXPECT_EQ(ReadFile(f.db).value_or("<missing>"), c.expect_db);
    // The scratch file must be gone in every case: after a replacement, after a refusal and after
    // a driver failure.
    EXPECT_FALSE(testing::Exists(f.scratch));
    EXPECT_EQ(f.sink.shown, std::vector<std::string>{c.expect_message});
  }
}

// Names in `folder` that begin with the kept-original prefix.
std::vector<std::string> KeptOriginals(const std::string& folder) {
  std::vector<std::string> out;
  // Directory order is unspecified, so the names are sorted below before they are returned.
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(kDamagedFilePrefix, 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A driver that compacted with losses says so; the damaged original is
// then kept beside the copy, or data.mdb is not replaced.
TEST(RepairDatabase, LossesKeepTheDamagedOriginal) {
  // Only the start of the posted text is compared, so anything after the notice, here a count, is
  // allowed.
  const std::string notice =
      std::string(kCompactedWithLossesNotice) + "3 listed in MSysCompactError";
  struct Case {
    const char* name;
    std::string posted;
    FaultyFileOps::Step fail;
    bool names_taken;  // kept-original names of these seconds already exist
    const char* expect_db;
    size_t expect_kept;  // kept originals afterwards, earlier ones included
    const char* expect_message;
  };
  // names_taken expects 7: the 6 files made below plus the new link. A failing folder flush
  // expects 1 because the link already exists when the flush fails, yet data.mdb is not replaced.
  const std::vector<Case> cases = {
      {"no message", "", FaultyFileOps::Step::kNone, false, kCompacted, 0,
       kSuccessMessage},
      {"another message", "driver note", FaultyFileOps::Step::kNone, false,
       kCompacted, 0, kSuccessMessage},
      {"losses", notice, FaultyFileOps::Step::kNone, false, kCompacted, 1,
       kSuccessMessage},
      {"losses, names taken", notice, FaultyFileOps::Step::kNone, true,
       kCompacted, 7, kSuccessMessage},
      {"losses, link fails", notice, FaultyFileOps::Step::kLink, false,
       kOriginal, 0, kFailureMessage},
      {"losses, folder flush fails", notice, FaultyFileOps::Step::kSyncDir,
       false, kOriginal, 1, kFailureMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    WriteFile(f.db, kOriginal);
    std::vector<std::string> taken;
    if (c.names_taken) {
      // Every name this run could pick, a few seconds ahead.
      const std::time_t now = std::time(nullptr);
      // The run reads the clock after this, so stamps up to five seconds ahead are taken; the run
      // then finds its bare stamp taken and must add a suffix.
      for (int s = 0; s < 6; ++s) {
        std::time_t t = now + s;
        std::tm local;
        char stamp[32];
        ASSERT_NE(::localtime_r(&t, &local), nullptr);
        ASSERT_GT(std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local),
                  0u);
        taken.push_back(std::string(kDamagedFilePrefix) + stamp + ".mdb");
        WriteFile(f.folder + taken.back(), "an earlier original");
      }
    }
    f.installer.behaviour = f.Driver(1, kCompacted);
    f.installer.posted = c.posted;
    FaultyFileOps files(c.fail);
    RepairDatabase(f.Env(&files));
    EXPECT_EQ(ReadFile(f.db).value_or("<missing>"), c.expect_db);
    EXPECT_FALSE(testing::Exists(f.scratch));
    EXPECT_EQ(f.sink.shown, std::vector<std::string>{c.expect_message});
    const std::vector<std::string> kept = KeptOriginals(f.folder);
    EXPECT_EQ(kept.size(), c.expect_kept);
    for (const std::string& name : kept) {
      // Earlier files must still hold their own content: a link is never made over an existing
      // name.
      const bool earlier =
          std::find(taken.begin(), taken.end(), name) != taken.end();
      EXPECT_EQ(ReadFile(f.folder + name).value_or(""),
                earlier ? "an earlier original" : kOriginal)
          << name;
      if (!earlier && c.names_taken) {
        // The name without a suffix was taken, so the loop's second try, with "-2", is the first
        // free one.
        EXPECT_NE(name.find("-2.mdb"), std::string::npos) << name;
      }
    }
  }
}

TEST(RepairDatabase, FolderStates) {
  // Neither file: the driver fails, nothing is left behind.
  {
    Fixture f;
    // With no data.mdb, no lock is taken and nothing is cleared, but the driver is still called.
    f.installer.behaviour = f.Driver(0, nullptr);
    RepairDatabase(f.Env());
    EXPECT_EQ(f.installer.calls, 1);
    EXPECT_FALSE(testing::Exists(f.db));
    EXPECT_FALSE(testing::Exists(f.scratch));
    EXPECT_EQ(f.sink.shown, std::vector<std::string>{kFailureMessage});
  }
  // A stale scratch file is removed before the driver runs.
  {
    Fixture f;
    WriteFile(f.db, kOriginal);
    WriteFile(f.scratch, kStale);
    // Starts true, so the expectation passes only if the driver really ran and found no scratch
    // file at that moment.
    bool scratch_seen_by_driver = true;
    f.installer.behaviour = [&] {
      scratch_seen_by_driver = testing::Exists(f.scratch);
      WriteFile(f.scratch, kCompacted);
      return 1;
    };
    RepairDatabase(f.Env());
    EXPECT_FALSE(scratch_seen_by_driver);
    EXPECT_EQ(ReadFile(f.db), kCompacted);
    EXPECT_FALSE(testing::Exists(f.scratch));
    EXPECT_EQ(f.sink.shown, std::vector<std::string>{kSuccessMessage});
  }
  // A scratch file without data.mdb may be the only copy: it is kept, the
  // driver is not asked, and the run fails.
  {
    Fixture f;
    WriteFile(f.scratch, kStale);
    f.installer.behaviour = f.Driver(1, kCompacted);
    RepairDatabase(f.Env());
    // Run returns before CallDriver when only the scratch file exists, so the installer is never
    // reached.
    EXPECT_EQ(f.installer.calls, 0);
    EXPECT_EQ(ReadFile(f.scratch), kStale);
    EXPECT_FALSE(testing::Exists(f.db));
    EXPECT_EQ(f.sink.shown, std::vector<std::string>{kFailureMessage});
  }
  // A second run after a successful one is an ordinary run.
  {
    Fixture f;
    WriteFile(f.db, kOriginal);
    f.installer.behaviour = f.Driver(1, kCompacted);
    RepairDatabase(f.Env());
    const std::string first = f.installer.last_attributes;
    f.installer.behaviour = f.Driver(1, "compacted again");
    RepairDatabase(f.Env());
    EXPECT_EQ(f.installer.calls, 2);
    // The attribute text depends only on the folder, so the first run's replacement does not
    // change what the second run asks for.
    EXPECT_EQ(f.installer.last_attributes, first);
    EXPECT_EQ(ReadFile(f.db), "compacted again");
    EXPECT_EQ(f.sink.shown,
              (std::vector<std::string>{kSuccessMessage, kSuccessMessage}));
  }
  // Without a program path there is nothing to repair.
  {
    Fixture f;
    WriteFile(f.db, kOriginal);
    RepairEnvironment env = f.Env();
    // RepairDatabase shows the failure message before any RepairRun exists, so no lock is taken
    // and the driver is not called.
    env.exe_name = [] { return Result<std::string>(Status::IoError("gone")); };
    RepairDatabase(env);
    EXPECT_EQ(f.installer.calls, 0);
    EXPECT_EQ(ReadFile(f.db), kOriginal);
    EXPECT_EQ(f.sink.shown, std::vector<std::string>{kFailureMessage});
  }
}

TEST(RepairDatabase, FaultsDuringReplacement) {
  using Step = FaultyFileOps::Step;
  struct Case {
    const char* name;
    Step fail;
    const char* expect_db;
    const char* expect_message;
  };
  // Owner, file flush and rename failures leave data.mdb as it was. A folder-flush failure comes
  // after the rename, so data.mdb is already the whole compacted file and the run counts as a
  // success.
  const std::vector<Case> cases = {
      {"owner or group cannot be kept", Step::kCopyOwner, kOriginal,
       kFailureMessage},
      {"fsync of compacted file", Step::kSyncFile, kOriginal, kFailureMessage},
      {"rename", Step::kRename, kOriginal, kFailureMessage},
      // The rename has happened: data.mdb is the complete compacted file.
      {"fsync of folder", Step::kSyncDir, kCompacted, kSuccessMessage},
      {"none", Step::kNone, kCompacted, kSuccessMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    FaultyFileOps ops(c.fail);
    WriteFile(f.db, kOriginal);
    f.installer.behaviour = f.Driver(1, kCompacted);
    RepairDatabase(f.Env(&ops));
    EXPECT_EQ(ReadFile(f.db).value_or("<missing>"), c.expect_db);
    EXPECT_FALSE(testing::Exists(f.scratch));
    EXPECT_EQ(f.sink.shown, std::vector<std::string>{c.expect_message});
  }
}

}  // namespace
}  // namespace hvq

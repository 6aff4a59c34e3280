// The whole chain on real databases: RepairDatabase -> unixODBC's installer
// -> our Access driver's setup library -> the compactor, in a program folder
// whose name holds blanks and non-ASCII characters. Content is compared with
// `jettool dump`; `jettool check` must pass on every repaired file. Also:
// a compaction killed at any moment leaves the source intact and the
// destination absent or complete.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/corpus.h"
#include "platform/testing/dump_compare.h"
#include "platform/testing/temp_dir.h"
#include "repair/repair_database.h"
#include "repair/testing/child_process.h"
#include "repair/testing/real_repair.h"

namespace hvq {
namespace {

using testing::CorpusDir;
using testing::InChild;
using testing::ReadFile;
using testing::RunCommand;
using testing::ShellQuote;
using testing::TempDir;
using testing::WriteFile;

std::string Dump(const std::string& file) {
  return testing::DumpRows(HVQ_JETTOOL, file);
}

class CaptureSink : public MessageSink {
 public:
  void ShowMessage(std::string_view text) override { shown.append(text); }
  std::string shown;
};

// Runs one repair of `folder` in a child process whose installer reads
// `sysini`; returns the message shown.
std::string RepairInChild(const std::string& folder,
                          const std::string& sysini) {
  return InChild([&] {
    ::setenv("ODBCSYSINI", sysini.c_str(), 1);
    CaptureSink sink;
    RepairEnvironment env = DefaultRepairEnvironment(sink);
    env.exe_name = [&] { return Result<std::string>(folder + "HVQ_Repair"); };
    RepairDatabase(env);
    return sink.shown;
  });
}

TEST(RealDriver, RepairsCorpusCopiesInPlace) {
  const std::string corpus = CorpusDir();
  if (!std::filesystem::is_directory(corpus)) {
    GTEST_SKIP() << "corpus not found at " << corpus << " (set HVQ_CORPUS_DIR)";
  }
  struct Case {
    const char* file;
    bool repaired;  // false: the driver must refuse (another password)
  };
  const std::vector<Case> cases = {
      {"database-js-adodb/test.mdb", true},  // deleted and overflow rows
      {"activemdb/multi_line.mdb", true},    // mostly free pages
      {"jackcess/testV1997.mdb", true},      // Jet 3
      {"jackcessencrypt/db-enc.mdb", true},  // RC4 page encryption
      {"access_parser/test.mdb", true},      // long values, indexes
      {"mdb-reader/V2003_with-password.mdb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir tmp;
    const std::string sysini = testing::RegisterDriver(tmp, HVQ_ACCESS_SETUP);
    const std::string folder = tmp.MakeSubdir("My Data 資料 \xa5\x5c");
    const std::string db = folder + "data.mdb";
    std::filesystem::copy_file(corpus + "/" + c.file, db);
    const std::string original = *ReadFile(db);
    const std::string dump_before = Dump(db);

    std::string shown = RepairInChild(folder, sysini);

    EXPECT_FALSE(testing::Exists(folder + "data_repair.mdb"));
    const std::string after = ReadFile(db).value_or("");
    if (c.repaired) {
      EXPECT_EQ(shown, kSuccessMessage);
      EXPECT_LE(after.size(), original.size());
      EXPECT_EQ(Dump(db), dump_before);
      int rc = 0;
      std::string report = RunCommand(
          ShellQuote(HVQ_JETTOOL) + " check " + ShellQuote(db) + " 2>&1", &rc);
      EXPECT_EQ(rc, 0) << report;
    } else {
      EXPECT_EQ(shown, kFailureMessage);
      EXPECT_TRUE(after == original) << "refused database was changed";
    }
    // Only data.mdb is left in the program folder.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
  }
}

// A damaged data.mdb: the driver salvages it and says so through the
// installer; the repair keeps the damaged original beside the salvaged copy,
// which lists what it lost, and shows the success message.
TEST(RealDriver, DamagedDatabaseIsSalvagedAndTheOriginalKept) {
  TempDir tmp;
  const std::string sysini = testing::RegisterDriver(tmp, HVQ_ACCESS_SETUP);
  const std::string folder = tmp.MakeSubdir("prog 程式");
  const std::string db = folder + "data.mdb";
  int rc = 0;
  std::string out =
      RunCommand(ShellQuote(HVQ_JETTOOL) + " generate " + ShellQuote(db) +
                     " --rows 3000 --indexes 2 --seed 4 2>&1",
                 &rc);
  ASSERT_EQ(rc, 0) << out;
  // The last data page (type byte 1) zeroed: the rows on it are lost.
  std::string bytes = *ReadFile(db);
  const size_t page_size = 4096;
  size_t zeroed = 0;
  for (size_t p = bytes.size() / page_size; p-- > 1;) {
    if (bytes[p * page_size] == 1) {
      std::fill_n(bytes.begin() + p * page_size, page_size, '\0');
      zeroed = p;
      break;
    }
  }
  ASSERT_NE(zeroed, 0u);
  WriteFile(db, bytes);

  std::string shown = RepairInChild(folder, sysini);
  EXPECT_EQ(shown, kSuccessMessage);
  EXPECT_FALSE(testing::Exists(folder + "data_repair.mdb"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "data.mdb");
  ASSERT_EQ(names[1].rfind(kDamagedFilePrefix, 0), 0u) << names[1];
  EXPECT_TRUE(*ReadFile(folder + names[1]) == bytes) << "original not kept";
  EXPECT_FALSE(*ReadFile(db) == bytes) << "data.mdb not replaced";
  out = RunCommand(
      ShellQuote(HVQ_JETTOOL) + " tables --system " + ShellQuote(db) + " 2>&1",
      &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("MSysCompactError"), std::string::npos) << out;
  out = RunCommand(
      ShellQuote(HVQ_JETTOOL) + " check " + ShellQuote(db) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << out;
}

TEST(RealDriver, KilledCompactionLeavesSourceAndNoPartialDestination) {
  TempDir tmp;
  const std::string src = tmp.path() + "source.mdb";
  int rc = 0;
  std::string out =
      RunCommand(ShellQuote(HVQ_JETTOOL) + " generate " + ShellQuote(src) +
                     " --rows 8000 --indexes 2 --deleted 0.4 --seed 7"
                     " 2>&1",
                 &rc);
  ASSERT_EQ(rc, 0) << out;
  const std::string source_bytes = *ReadFile(src);

  // The complete result, for comparison.
  const std::string reference = tmp.path() + "reference.mdb";
  const auto start = std::chrono::steady_clock::now();
  out = RunCommand(ShellQuote(HVQ_JETTOOL) + " compact " + ShellQuote(src) +
                       " " + ShellQuote(reference) + " 2>&1",
                   &rc);
  ASSERT_EQ(rc, 0) << out;
  const std::string reference_bytes = *ReadFile(reference);
  const long full_ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count());

  // Kill points spread from the start to past the end of a whole run.
  std::vector<long> delays;
  for (int k = 0; k <= 10; ++k) delays.push_back(full_ms * k / 8);

  int absent = 0, complete = 0;
  for (long delay_ms : delays) {
    SCOPED_TRACE(delay_ms);
    const std::string dst_dir =
        tmp.MakeSubdir("run" + std::to_string(delay_ms));
    const std::string dst = dst_dir + "out.mdb";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(HVQ_JETTOOL, "jettool", "compact", src.c_str(), dst.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    EXPECT_TRUE(*ReadFile(src) == source_bytes) << "source changed";
    if (testing::Exists(dst)) {
      ++complete;
      EXPECT_TRUE(*ReadFile(dst) == reference_bytes) << "partial destination";
    } else {
      ++absent;
    }
  }
  // Timing decides which runs finish; report the mix.
  std::printf(
      "compaction %ld ms; killed runs: %d without destination, %d "
      "complete\n",
      full_ms, absent, complete);
}

}  // namespace
}  // namespace hvq

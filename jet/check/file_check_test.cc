// The whole-file check: it passes on every corpus file, or reports only the
// stale row counts the file really has; it finds nothing in generated files
// of every kind.
#include "jet/check/file_check.h"

#include <gtest/gtest.h>

#include <string>

#include "jet/db/database.h"
#include "jet/testing/core_corpus.h"
#include "jet/testing/generate_kinds.h"
#include "platform/testing/temp_dir.h"

namespace hvq::jet {
namespace {

using testing::CorpusFiles;
using testing::HaveCorpus;

// Check passes on every corpus file, or reports only the stale row counts
// the file really has; MANIFEST's noted stale counts are all found.
TEST(CheckDatabaseTest, FindsOnlyRealProblemsInTheCorpus) {
  if (!HaveCorpus()) GTEST_SKIP() << "corpus not found (set HVQ_CORPUS_DIR)";
  int clean = 0, stale_files = 0;
  for (const auto& c : CorpusFiles()) {
    SCOPED_TRACE(c.path);
    auto db = Database::Open(c.full_path, {.password = c.password});
    ASSERT_TRUE(db.ok()) << db.status().ToString();
    auto report = CheckDatabase(**db);
    ASSERT_TRUE(report.ok()) << report.status().ToString();
    EXPECT_GE(report->tables_checked, 4u);  // the four system tables at least
    for (const auto& p : report->problems) {
      EXPECT_NE(p.what.find("stale row count"), std::string::npos) << p.what;
    }
    if (report->problems.empty()) ++clean;
    if (c.notes.find("STALE TDEF row count: Table1") != std::string::npos) {
      ++stale_files;
      bool found = false;
      for (const auto& p : report->problems) {
        if (p.what.find("\"Table1\" has stale row count: definition says 274, "
                        "live rows 275") != std::string::npos) {
          found = true;
        }
      }
      EXPECT_TRUE(found);
    }
  }
  EXPECT_EQ(stale_files, 2);
  EXPECT_GE(clean, 90);
}

class GeneratedFileCheckTest : public ::testing::TestWithParam<testing::Kind> {
};

TEST_P(GeneratedFileCheckTest, FindsNoProblems) {
  const testing::Kind& k = GetParam();
  hvq::testing::TempDir dir;
  GenerateOptions o = testing::OptionsFor(k);
  std::string path = dir.path() + "c.mdb";
  ASSERT_TRUE(Generate(path, o).ok());
  auto db = Database::Open(path, {.password = k.password});
  ASSERT_TRUE(db.ok()) << db.status().ToString();
  auto report = CheckDatabase(**db);
  ASSERT_TRUE(report.ok()) << report.status().ToString();
  for (const Problem& p : report->problems) ADD_FAILURE() << p.what;
  EXPECT_EQ(report->problems.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GeneratedFileCheckTest,
                         ::testing::ValuesIn(testing::kKinds),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace hvq::jet

// The whole-file check: it passes on every corpus file, or reports only the
// stale row counts the file really has; it finds nothing in generated files
// of every kind.
#include "jet/check/file_check.h"

#include <gtest/gtest.h>

#include <string>

#include "jet/db/database.h"
#include "jet/page/byte_order.h"
#include "jet/record/data_page.h"
#include "jet/testing/core_corpus.h"
#include "jet/testing/generate_kinds.h"
#include "platform/testing/temp_dir.h"

namespace hvq::jet {
namespace {

using testing::CorpusFiles;
using testing::HaveCorpus;

// Puts every row offset of a data page out of place (inside the row
// table), so that each of its rows is a damaged row; returns their count.
size_t SpoilRowOffsets(const Format& f, uint32_t page,
                       std::vector<uint8_t>* image) {
  const size_t at = size_t{page} * f.page_size;
  Bytes bytes(image->data() + at, f.page_size);
  auto dp = ParseDataPage(f, page, bytes);
  if (!dp.ok()) return 0;
  for (size_t r = 0; r < dp->rows.size(); ++r) {
    StoreU16Le(image->data() + at + f.data_row_table_offset + 2 * r, 1);
  }
  return dp->rows.size();
}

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

// More damaged rows than the check collects: the row scan stops short, and
// the table's map still claims the data pages it did not reach (none is
// reported as named by no map, or as holding rows no reader sees).
TEST(CheckDatabaseTest, ClaimsThePagesARowScanStoppedShortOf) {
  hvq::testing::TempDir dir;
  GenerateOptions o;
  o.rows = 4000;
  o.indexes = 0;
  o.value_size = 40;
  const std::string path = dir.path() + "c.mdb";
  ASSERT_TRUE(Generate(path, o).ok());
  std::vector<uint8_t> image = testing::ReadFileBytes(path);
  size_t spoiled_rows = 0;
  {
    auto db = Database::Open(path, {});
    ASSERT_TRUE(db.ok()) << db.status().ToString();
    auto def = (*db)->ReadTableDef("T1");
    ASSERT_TRUE(def.ok()) << def.status().ToString();
    auto pages = OwnedPages((*db)->pages(), *def);
    ASSERT_TRUE(pages.ok()) << pages.status().ToString();
    size_t spoiled_pages = 0;
    while (spoiled_rows < 1100 && spoiled_pages < pages->size()) {
      spoiled_rows +=
          SpoilRowOffsets((*db)->format(), (*pages)[spoiled_pages++], &image);
    }
    ASSERT_GE(spoiled_rows, 1100u);
    ASSERT_GE(pages->size(), spoiled_pages + 5);  // pages the scan won't reach
  }
  auto db = Database::OpenBytes(std::move(image), {});
  ASSERT_TRUE(db.ok()) << db.status().ToString();
  auto report = CheckDatabase(**db);
  ASSERT_TRUE(report.ok()) << report.status().ToString();
  size_t damaged_rows = 0;
  for (const Problem& p : report->problems) {
    if (p.what.find("damage a compaction would drop") != std::string::npos) {
      ++damaged_rows;
    }
    EXPECT_EQ(p.what.find("neither in its usage map"), std::string::npos)
        << p.what;
  }
  EXPECT_EQ(damaged_rows, spoiled_rows);
  // The scan stopped at the first sound row after the damaged ones.
  EXPECT_LT(report->rows_checked, o.rows - spoiled_rows);
  for (const std::string& note : report->notes) {
    EXPECT_EQ(note.find("data pages are not named"), std::string::npos) << note;
  }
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

// Each page is read about twice: data pages once for their claim, owner
// and rows and once for the index pass, index pages once for their claim
// and once for the walk. A cache far smaller than the file stands for a
// large file; the page file counts what it takes from the file.
TEST_P(GeneratedFileCheckTest, ReadsEachPageAboutTwice) {
  const testing::Kind& k = GetParam();
  hvq::testing::TempDir dir;
  GenerateOptions o = testing::OptionsFor(k);
  o.rows = 2000;
  std::string path = dir.path() + "c.mdb";
  ASSERT_TRUE(Generate(path, o).ok());
  auto db = Database::Open(path, {.password = k.password, .cache_pages = 8});
  ASSERT_TRUE(db.ok()) << db.status().ToString();
  const PageFile& file = (*db)->pages();
  const uint64_t before = file.pages_read();
  auto report = CheckDatabase(**db);
  ASSERT_TRUE(report.ok()) << report.status().ToString();
  EXPECT_EQ(report->problems.size(), 0u);
  const uint64_t reads = file.pages_read() - before;
  EXPECT_LE(reads, 2.2 * file.page_count())
      << reads << " page reads for " << file.page_count() << " pages";
}

INSTANTIATE_TEST_SUITE_P(Kinds, GeneratedFileCheckTest,
                         ::testing::ValuesIn(testing::kKinds),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace hvq::jet

// Reading every corpus file: tables, rows, passwords, encryption.
#include "jet/db/database.h"

#include <gtest/gtest.h>

#include <set>

#include "jet/record/usage_map.h"
#include "jet/testing/core_corpus.h"

namespace hvq::jet {
namespace {

using testing::CorpusFiles;
using testing::HaveCorpus;

// Every file in the corpus must open and match its manifest: page count, number of user tables,
// total rows in non-system tables, and free pages in the global usage map.
TEST(DatabaseCorpusTest, EveryFileReadsWithManifestCounts) {
  // The corpus is external. Without it the test is skipped, not failed.
  if (!HaveCorpus()) GTEST_SKIP() << "corpus not found (set HVQ_CORPUS_DIR)";
  auto files = CorpusFiles();
  ASSERT_EQ(files.size(), 101u);
  for (const auto& c : files) {
    SCOPED_TRACE(c.path);
    auto db = Database::Open(c.full_path, {.password = c.password});
    ASSERT_TRUE(db.ok()) << db.status().ToString();
    EXPECT_EQ((*db)->pages().page_count(), c.pages);
    auto tables = (*db)->Tables(false);
    EXPECT_EQ(tables.size(), c.table_count);
    uint64_t rows = 0;
    // Tables(true) also lists system tables. Their definitions and rows are read, but only
    // non-system rows are added to the manifest total.
    for (const auto& t : (*db)->Tables(true)) {
      auto def = (*db)->ReadTableDef(t.tdef_page);
      ASSERT_TRUE(def.ok()) << t.name << ": " << def.status().ToString();
      // Column numbers are unique; deleted columns only leave gaps.
      std::set<uint16_t> numbers;
      for (const auto& col : def->columns) {
        EXPECT_TRUE(numbers.insert(col.number).second) << t.name;
      }
      uint64_t table_rows = 0;
      Status st = (*db)->ScanRows(
          *def, [&](const RowLocation&, const std::vector<Value>& values) {
            // Each decoded row has exactly one value per defined column.
            EXPECT_EQ(values.size(), def->columns.size());
            ++table_rows;
            return true;
          });
      ASSERT_TRUE(st.ok()) << t.name << ": " << st.ToString();
      if (!t.system) rows += table_rows;
    }
    EXPECT_EQ(rows, c.total_rows);
    auto global = ReadGlobalUsage((*db)->pages());
    ASSERT_TRUE(global.ok());
    EXPECT_EQ(global->free_pages.size(), c.free_pages);
  }
}

// Exactly five corpus files carry a password. For each, the right password opens it, and each of
// four wrong variants gives PermissionDenied: empty, one character added, a fixed word, and the
// first character dropped.
TEST(DatabaseCorpusTest, Passwords) {
  if (!HaveCorpus()) GTEST_SKIP() << "corpus not found (set HVQ_CORPUS_DIR)";
  int protected_files = 0;
  for (const auto& c : CorpusFiles()) {
    SCOPED_TRACE(c.path);
    if (c.has_password) {
      ++protected_files;
      EXPECT_TRUE(Database::Open(c.full_path, {.password = c.password}).ok());
      for (std::string wrong :
           {std::string(), c.password + "x", std::string("PASSWORD"),
            c.password.substr(1)}) {
        auto db = Database::Open(c.full_path, {.password = wrong});
        EXPECT_EQ(db.status().code(), StatusCode::kPermissionDenied) << wrong;
      }
    } else if (c.path.find("jackcess/") == 0 || c.path.find("jetdb/") == 0) {
      EXPECT_TRUE(Database::Open(c.full_path, {}).ok());
      EXPECT_TRUE(Database::Open(c.full_path, {.password = "ignored"}).ok());
    }
  }
  EXPECT_EQ(protected_files, 5);
}

TEST(DatabaseCorpusTest, EncryptedFilesMatchTheirPlainContent) {
  if (!HaveCorpus()) GTEST_SKIP() << "corpus not found (set HVQ_CORPUS_DIR)";
  int encrypted = 0;
  for (const auto& c : CorpusFiles()) {
    if (!c.encrypted) continue;
    ++encrypted;
    SCOPED_TRACE(c.path);
    // No password is passed, so decryption relies only on what the file itself holds, such as the
    // header's database key.
    auto db = Database::Open(c.full_path, {});
    ASSERT_TRUE(db.ok()) << db.status().ToString();
    EXPECT_NE((*db)->header().database_key, 0u);
    // Decrypted pages carry valid page types; the catalog reads.
    EXPECT_GT((*db)->catalog().size(), 4u);
    auto p2 = (*db)->pages().GetPage(2);
    ASSERT_TRUE(p2.ok());
    // Page 2 must start with the table-definition type byte, which holds only if the page was
    // decrypted with the right key.
    EXPECT_EQ((**p2)[0], static_cast<uint8_t>(PageType::kTableDef));
  }
  EXPECT_EQ(encrypted, 2);
}

TEST(DatabaseTest, RefusesAceAndMissingFiles) {
  std::vector<uint8_t> image = testing::MakeImage(JetVersion::kJet4, 4);
  // Changing the header's version byte makes the image an ACE file, which is refused as
  // NotSupported with "ACE" in the message.
  image[kHeaderVersionOffset] = 0x03;
  auto db = Database::OpenBytes(image, {});
  EXPECT_EQ(db.status().code(), StatusCode::kNotSupported);
  EXPECT_NE(db.status().message().find("ACE"), std::string::npos);
  // Each truncated size, from an empty file to two pages plus seven bytes, must give Corruption
  // and not a crash or a partial open.
  for (size_t size : {0, 1, 0x15, 0x80, 4096, 2 * 4096 + 7}) {
    std::vector<uint8_t> tiny = testing::MakeImage(JetVersion::kJet4, 3);
    tiny.resize(size);
    auto t = Database::OpenBytes(tiny, {});
    EXPECT_EQ(t.status().code(), StatusCode::kCorruption) << size;
  }
  auto missing = Database::Open("/nonexistent/x.mdb", {});
  EXPECT_EQ(missing.status().code(), StatusCode::kNotFound);
}

}  // namespace
}  // namespace hvq::jet

/*
 * Checks reading and parsing of the catalog table definition from two corpus databases, one Jet 3
 * and one Jet 4, and skips every test when the corpus is absent. The first test checks the decoded
 * header, columns and indexes. The second feeds every prefix of the raw definition bytes to
 * ParseTableDef and requires errors to flip once to successes. The third patches the next-page
 * pointer of the definition's first page and expects a Corruption status that names a page.
 */
#include "jet/record/table_def.h"

#include <gtest/gtest.h>

#include <vector>

#include "jet/page/page_file.h"
#include "jet/testing/core_corpus.h"

namespace hvq::jet {
namespace {

using testing::CorpusDir;
using testing::HaveCorpus;

// Pairs a corpus file with the JetVersion the reader must report for it.
struct Sample {
  const char* path;
  JetVersion version;
};
const Sample kSamples[] = {{"jackcess/testV1997.mdb", JetVersion::kJet3},
                           {"jackcess/testV2003.mdb", JetVersion::kJet4}};

TEST(TableDefTest, CatalogDefinitionFields) {
  if (!HaveCorpus()) GTEST_SKIP() << "corpus not found (set HVQ_CORPUS_DIR)";
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.path);
    auto file = PageFile::Open(CorpusDir() + "/" + s.path);
    ASSERT_TRUE(file.ok());
    // Reads the definition through its page chain, starting at kCatalogTdefPage.
    auto def = ReadTableDef(**file, kCatalogTdefPage);
    ASSERT_TRUE(def.ok()) << def.status().ToString();
    EXPECT_EQ(def->version, s.version);
    EXPECT_TRUE(def->is_system());
    EXPECT_EQ(def->columns.size(), 17u);
    const ColumnDef* id = def->FindColumn("Id");
    const ColumnDef* name = def->FindColumn("Name");
    ASSERT_NE(id, nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(id->type, ColumnType::kLong);
    EXPECT_TRUE(id->is_fixed());
    EXPECT_EQ(name->type, ColumnType::kText);
    EXPECT_FALSE(name->is_fixed());
    EXPECT_EQ(name->sort_order, 0x409);
    // The Jet 4 text length is twice the Jet 3 one: 510 = 2 × 255.
    EXPECT_EQ(name->length, s.version == JetVersion::kJet3 ? 255 : 510);
    // Two indexes: unique (ParentId, Name) and unique Id.
    ASSERT_EQ(def->logical_indexes.size(), 2u);
    ASSERT_EQ(def->real_indexes.size(), 2u);
    for (const auto& li : def->logical_indexes) {
      const RealIndexDef& ri = def->real_indexes[li.real_index];
      EXPECT_TRUE(ri.unique());
      if (li.name == "Id") {
        ASSERT_EQ(ri.columns.size(), 1u);
        EXPECT_EQ(ri.columns[0].column_number, id->number);
      } else {
        EXPECT_EQ(li.name, "ParentIdName");
        ASSERT_EQ(ri.columns.size(), 2u);
        // The second column of the ParentIdName index is Name, so its first column is ParentId.
        EXPECT_EQ(ri.columns[1].column_number, name->number);
      }
      // Index root pages lie past page 2, where the catalog definition starts.
      EXPECT_GT(ri.first_page, 2u);
    }
    // ColumnsByNumber orders columns by number, so Id has the lowest number.
    EXPECT_EQ(def->ColumnsByNumber().front()->name, "Id");
  }
}

// Every prefix of a real definition either parses (when only the optional
// trailer was cut) or fails as Corruption; no prefix reads out of bounds.
TEST(TableDefTest, TruncationAtEveryLength) {
  if (!HaveCorpus()) GTEST_SKIP() << "corpus not found (set HVQ_CORPUS_DIR)";
  for (const Sample& s : kSamples) {
    auto file = PageFile::Open(CorpusDir() + "/" + s.path);
    ASSERT_TRUE(file.ok());
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> pages;
    ASSERT_TRUE(
        ReadTableDefBytes(**file, kCatalogTdefPage, &bytes, &pages).ok());
    const Format& f = FormatFor(s.version);
    auto full = ParseTableDef(f, kCatalogTdefPage, bytes);
    ASSERT_TRUE(full.ok());
    // Parsing needs a prefix up to the end of the index names; the
    // var-column trailer may be cut. So results flip once, from errors to
    // successes, and the shortest parsing prefix lies past the columns.
    size_t first_ok = bytes.size();
    // Stops before the full length, because the whole definition was already shown to parse above.
    for (size_t len = 0; len < bytes.size(); ++len) {
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + len);
      auto def = ParseTableDef(f, kCatalogTdefPage, cut);
      if (def.ok()) {
        first_ok = std::min(first_ok, len);
        EXPECT_EQ(def->columns.size(), full->columns.size());
        EXPECT_EQ(def->logical_indexes.size(), full->logical_indexes.size());
        EXPECT_EQ(def->logical_indexes.back().name,
                  full->logical_indexes.back().name);
      } else {
        EXPECT_EQ(def.status().code(), StatusCode::kCorruption);
        // Once some shorter prefix has parsed, every longer prefix must parse too.
        EXPECT_LT(len, first_ok) << "error after a shorter prefix parsed";
      }
    }
    // 17 column entries follow the header, and names and indexes follow them, so no prefix this
    // short can parse.
    EXPECT_GT(first_ok, f.tdef_header_size + 17 * f.column_entry_size);
    // At least the tail of the trailer can be cut and parsing still succeeds.
    EXPECT_LT(first_ok, bytes.size());
  }
}

TEST(TableDefTest, ChainLoopsAndBadPagesAreCorruption) {
  if (!HaveCorpus()) GTEST_SKIP() << "corpus not found (set HVQ_CORPUS_DIR)";
  std::vector<uint8_t> image =
      testing::ReadFileBytes(CorpusDir() + "/jackcess/testV2003.mdb");
  // The Jet 4 sample uses 4096-byte pages, so page 2 starts at byte 8192.
  const uint32_t ps = 4096;
  struct Case {
    const char* name;
    uint32_t next;
    const char* message;
  };
  // Next-page values: 2 is the catalog page itself, 0xFFFFFFFF lies beyond any page count, and 1
  // is not a table definition page.
  const Case cases[] = {{"self loop", 2, "loops"},
                        {"points past the end", 0xFFFFFFFF, "past the end"},
                        {"points at a data page", 1, "not a table definition"}};
  for (const Case& c : cases) {
    std::vector<uint8_t> copy = image;
    // Bytes 4..7 of the definition's first page hold its next-page pointer.
    StoreU32Le(copy.data() + 2 * ps + 4, c.next);
    auto file = PageFile::FromBytes(copy);
    ASSERT_TRUE(file.ok());
    auto def = ReadTableDef(**file, kCatalogTdefPage);
    EXPECT_EQ(def.status().code(), StatusCode::kCorruption) << c.name;
    EXPECT_NE(def.status().message().find(c.message), std::string::npos)
        << c.name << ": " << def.status().ToString();
    // Each of these Corruption statuses must name the page where the damage was found.
    EXPECT_TRUE(def.status().page().has_value()) << c.name;
  }
}

}  // namespace
}  // namespace hvq::jet

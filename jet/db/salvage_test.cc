// Salvaging reads over seeded damage: for every damage kind, over
// generated databases and real files, the rows a salvaging read yields are
// exactly the rows not stored on the damaged bytes (computed from the
// healthy file), and whatever it does not yield is recorded as a loss.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "jet/db/database.h"
#include "jet/testing/core_corpus.h"
#include "jet/testing/damage.h"
#include "jet/testing/generate.h"
#include "platform/testing/temp_dir.h"

namespace hvq::jet {
namespace {

using testing::DamageCase;
using testing::DamageKind;

struct Source {
  std::string label;
  std::vector<uint8_t> image;
};

// Generated files (several data pages per table, memo values in every
// storage kind) and, where present, real ones.
std::vector<Source> Sources() {
  std::vector<Source> out;
  hvq::testing::TempDir dir;
  for (JetVersion v : {JetVersion::kJet4, JetVersion::kJet3}) {
    GenerateOptions o;
    o.version = v;
    o.tables = 2;
    o.rows = 300;
    o.indexes = 2;
    o.deleted = 0.1;
    o.seed = 11;
    const std::string path =
        dir.path() + (v == JetVersion::kJet4 ? "g4.mdb" : "g3.mdb");
    auto g = Generate(path, o);
    EXPECT_TRUE(g.ok()) << g.status().ToString();
    if (!g.ok()) continue;
    out.push_back(
        {v == JetVersion::kJet4 ? "generated Jet 4" : "generated Jet 3",
         testing::ReadFileBytes(path)});
  }
  if (testing::HaveCorpus()) {
    for (const char* rel :
         {"jackcess/test2V2003.mdb", "jackcess/testIndexCodesV1997.mdb",
          "el3um4s-mdbtools/fruit.mdb", "jackcess/compIndexTestV2000.mdb"}) {
      out.push_back(
          {rel, testing::ReadFileBytes(testing::CorpusDir() + "/" + rel)});
    }
  }
  return out;
}

struct Tally {
  int cases = 0;
  uint64_t kept = 0, ideal = 0;
};

// Reads every surveyed table of the damaged image by its definition page,
// salvaging; returns kept row texts per table.
std::map<uint32_t, std::multiset<std::string>> SalvageRead(
    const DamageCase& c, const testing::Survey& survey, LossList* losses) {
  std::map<uint32_t, std::multiset<std::string>> kept;
  OpenOptions open;
  open.salvage = true;
  auto db = Database::OpenBytes(c.image, open);
  EXPECT_TRUE(db.ok()) << db.status().ToString();
  if (!db.ok()) return kept;
  *losses = (*db)->open_losses();
  for (const testing::SurveyTable& t : survey.tables) {
    auto def = (*db)->ReadTableDef(t.tdef_page);
    if (!def.ok()) {
      EXPECT_EQ(def.status().code(), StatusCode::kCorruption)
          << def.status().ToString();
      losses->push_back(LossFromStatus(LossKind::kTable, t.tdef_page,
                                       t.tdef_page, kNoRow, def.status()));
      continue;
    }
    std::multiset<std::string>& rows = kept[t.tdef_page];
    Status st = (*db)->ScanRows(
        *def,
        [&](const RowLocation&, const std::vector<Value>& v) {
          rows.insert(testing::RowText(v));
          return true;
        },
        losses);
    EXPECT_TRUE(st.ok()) << st.ToString();
  }
  return kept;
}

TEST(SalvageReadTest, KeepsEveryRowNotOnDamagedBytesAndRecordsTheRest) {
  std::map<std::string, Tally> tallies;
  for (const Source& src : Sources()) {
    auto survey = testing::SurveyImage(src.image);
    ASSERT_TRUE(survey.ok()) << src.label << ": " << survey.status().ToString();
    for (DamageKind kind : testing::AllDamageKinds()) {
      // A reader has no unique constraint to enforce: repeated keys are
      // the copy's concern (jettool_salvage_test).
      if (kind == DamageKind::kDuplicateKey) continue;
      for (uint64_t seed = 1; seed <= 2; ++seed) {
        auto c = testing::MakeDamage(src.image, *survey, kind, seed);
        if (!c.ok() && c.status().code() == StatusCode::kNotFound) continue;
        ASSERT_TRUE(c.ok()) << c.status().ToString();
        SCOPED_TRACE(src.label + ": " + c->what);
        LossList losses;
        auto kept = SalvageRead(*c, *survey, &losses);
        uint64_t kept_rows = 0;
        for (const auto& [tdef, ideal] : c->ideal) {
          const std::multiset<std::string>& got = kept[tdef];
          kept_rows += got.size();
          EXPECT_EQ(got.size(), ideal.size()) << "table at page " << tdef;
          EXPECT_TRUE(got == ideal) << "table at page " << tdef;
        }
        for (const auto& [tdef, got] : kept) {
          EXPECT_TRUE(c->ideal.count(tdef) || got.empty())
              << "rows read from a table the damage destroyed, page " << tdef;
        }
        // Nothing is lost silently.
        const bool lost_something =
            c->ideal_rows < c->original_rows || c->ideal_nulled_values > 0;
        if (lost_something) {
          EXPECT_FALSE(losses.empty()) << "a loss went unrecorded";
        }
        for (const Loss& l : losses) {
          EXPECT_FALSE(l.what.empty()) << l.Describe();
        }
        Tally& t = tallies[std::string(testing::DamageKindName(kind))];
        ++t.cases;
        t.kept += kept_rows;
        t.ideal += c->ideal_rows;
      }
    }
  }
  int cases = 0;
  for (const auto& [kind, t] : tallies) {
    std::printf("  %-34s cases %2d  rows kept %llu / ideal %llu\n",
                kind.c_str(), t.cases, static_cast<unsigned long long>(t.kept),
                static_cast<unsigned long long>(t.ideal));
    cases += t.cases;
  }
  EXPECT_GE(tallies.size(), 9u);
  EXPECT_GE(cases, 30);
}

}  // namespace
}  // namespace hvq::jet

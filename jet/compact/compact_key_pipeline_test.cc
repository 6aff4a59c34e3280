// The key pipeline fills the sorters with exactly the entries the copier's
// own thread would make, and gives up on whatever it does not handle: a
// key the encoder refuses, a watched order that breaks.
#include "jet/compact/compact_key_pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jet/compact/compact_index_plan.h"
#include "jet/db/database.h"
#include "jet/db/database_builder.h"
#include "jet/index/index_key.h"
#include "jet/record/table_scan.h"
#include "platform/testing/temp_dir.h"

namespace hvq::jet {
namespace {

struct PipelineCase {
  const char* name;
  std::vector<int> keys;           // K of each row, in storage order
  std::vector<std::string> words;  // Word of each row
  bool watch_primary_key;
  bool gives_up;
};

// The word the test turns Greek in the file (the builder refuses to index
// a Greek letter): stored as UCS-2, its first letter becomes alpha.
constexpr char kMarked[] = "Qmarked";

std::vector<std::string> Words(size_t n, size_t greek_at) {
  std::vector<std::string> w;
  for (size_t i = 0; i < n; ++i) {
    w.push_back(i == greek_at ? kMarked : "word " + std::to_string(i % 37));
  }
  return w;
}

// Replaces the first letter of the stored kMarked, if any, with U+03B1.
void MakeMarkedWordGreek(const std::string& path) {
  std::string bytes = ::hvq::testing::ReadFile(path).value_or("");
  std::string ucs2;
  for (const char* p = kMarked; *p != 0; ++p) {
    ucs2 += *p;
    ucs2 += '\0';
  }
  const size_t at = bytes.find(ucs2);
  if (at == std::string::npos) return;
  bytes[at] = '\xb1';
  bytes[at + 1] = '\x03';
  ::hvq::testing::WriteFile(path, bytes);
}

std::vector<int> Keys(size_t n, size_t swapped_at) {
  std::vector<int> k;
  for (size_t i = 0; i < n; ++i) k.push_back(static_cast<int>(i + 1));
  if (swapped_at + 1 < n) std::swap(k[swapped_at], k[swapped_at + 1]);
  return k;
}

std::vector<PipelineCase> Cases() {
  const size_t n = 9000;  // several batches
  return {
      {"PlainKeysInOrder", Keys(n, n), Words(n, n), true, false},
      {"PlainKeysUnwatched", Keys(n, 100), Words(n, n), false, false},
      {"KeyOrderBreaksLate", Keys(n, 8500), Words(n, n), true, true},
      {"TextKeyRefused", Keys(n, n), Words(n, 6000), false, true},
  };
}

// What the copier's thread does for the pipeline: every row of the table
// handed over under its slot; and the entries the one-thread copy would add
// to each plan's sorter (rows an index leaves out counted, refusals of the
// encoder noted).
struct OneThreadEntries {
  std::vector<std::vector<IndexEntry>> entries;
  size_t unlisted = 0;
  bool refused = false;
};

OneThreadEntries FeedRows(Database& db, const TableDef& def,
                          const IndexPlans& plans, KeyPipeline& pipeline) {
  const Format& f = db.format();
  OneThreadEntries out;
  out.entries.resize(plans.builds.size());
  RowCracker cracker;
  std::vector<Value> values(def.columns.size());
  Status scan =
      ScanTable(db.pages(), def, [&](const RowLocation& loc, Bytes row) {
        EXPECT_TRUE(cracker.Crack(f, def, row, loc.page, 0).ok());
        pipeline.Add(cracker.slices(), loc.slot(), loc.slot());
        for (size_t c = 0; c < values.size(); ++c) {
          values[c] = *DecodeSlice(db.pages(), cracker.slices()[c],
                                   db.header().code_page);
        }
        for (size_t k = 0; k < plans.builds.size(); ++k) {
          const RealIndexDef& index = *plans.builds[k].index;
          if (!IndexCoversRow(def, index, values)) {
            ++out.unlisted;
            continue;
          }
          IndexEntry e;
          Status st = EncodeIndexKeyInto(f, def, index, values, &e.key);
          out.refused = out.refused || !st.ok();
          e.data_page = loc.page;
          e.data_row = loc.row;
          out.entries[k].push_back(e);
        }
        return true;
      });
  EXPECT_TRUE(scan.ok()) << scan.ToString();
  pipeline.Stop();
  return out;
}

std::vector<IndexEntry> Drained(IndexEntrySorter& sorter) {
  std::vector<IndexEntry> got;
  EXPECT_TRUE(sorter
                  .Drain([&](const IndexEntry& e) {
                    got.push_back(e);
                    return Status::Ok();
                  })
                  .ok());
  return got;
}

// Each plan's sorter gives back exactly its expected entries, in order.
void ExpectSortersHold(IndexPlans& plans,
                       std::vector<std::vector<IndexEntry>> expected) {
  for (size_t k = 0; k < expected.size(); ++k) {
    std::sort(expected[k].begin(), expected[k].end(),
              [](const IndexEntry& a, const IndexEntry& b) {
                return CompareIndexEntries(a, b) < 0;
              });
    const std::vector<IndexEntry> got = Drained(*plans.builds[k].sorter);
    ASSERT_EQ(got.size(), expected[k].size()) << k;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], expected[k][i]) << "index " << k << " entry " << i;
    }
  }
}

class KeyPipelineTest : public ::testing::TestWithParam<PipelineCase> {};

// The table: K (primary key) and Word, with an index on Word whose keys
// the test has regenerated (a text index would otherwise keep the
// source's keys and stay on the copier's thread).
TEST_P(KeyPipelineTest, SortersGetTheOneThreadEntriesOrItGivesUp) {
  const PipelineCase& c = GetParam();
  hvq::testing::TempDir dir;
  const std::string path = dir.path() + "t.mdb";
  {
    auto b = DatabaseBuilder::Create(path, {});
    ASSERT_TRUE(b.ok());
    TableSpec spec{"T",
                   {{"K", ColumnType::kLong},
                    {"Word", ColumnType::kText, 40, false, 18, 0,
                     /*compressed_unicode=*/false}},
                   {{"PrimaryKey", {"K"}, true, true}, {"ByWord", {"Word"}}}};
    auto t = (*b)->AddTable(spec);
    ASSERT_TRUE(t.ok());
    for (size_t i = 0; i < c.keys.size(); ++i) {
      const Value v[] = {Value::Int(c.keys[i]), Value::Text(c.words[i])};
      ASSERT_TRUE((*b)->InsertRow(*t, v).ok());
    }
    ASSERT_TRUE((*b)->Finish().ok());
  }
  MakeMarkedWordGreek(path);
  auto db = Database::Open(path, {});
  ASSERT_TRUE(db.ok());
  auto def = (*db)->ReadTableDef("T");
  ASSERT_TRUE(def.ok());
  const Format& f = (*db)->format();
  auto plans = PlanIndexes(f, *def, {});
  ASSERT_TRUE(plans.ok());
  ASSERT_EQ(plans->builds.size(), 2u);
  for (IndexBuild& b : plans->builds) b.keep = false;
  IndexBuild* primary = PrimaryKeyPlan(*def, *plans);
  ASSERT_NE(primary, nullptr);
  const size_t pk = static_cast<size_t>(primary - plans->builds.data());
  const size_t watched = c.watch_primary_key ? pk : KeyPipeline::kNoWatch;
  KeyPipeline pipeline((*db)->pages(), (*db)->header().code_page, *def, *plans,
                       watched, /*unique_drops=*/true);
  ASSERT_TRUE(pipeline.Start());
  ASSERT_TRUE(pipeline.taken(0) && pipeline.taken(1));

  const OneThreadEntries one = FeedRows(**db, *def, *plans, pipeline);
  EXPECT_EQ(pipeline.given_up(), c.gives_up);
  if (c.gives_up) return;
  ASSERT_FALSE(one.refused);
  ExpectSortersHold(*plans, one.entries);
}

INSTANTIATE_TEST_SUITE_P(Rows, KeyPipelineTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// The value of column `c` (of the table below) in row `i`; nulls here and
// there, and every few rows all of the first index's columns null.
Value FixedValue(size_t c, size_t i) {
  const int64_t s = static_cast<int64_t>(i) - 2500;
  Value v;
  switch (c) {
    case 0:
      return Value::Int(static_cast<int64_t>(i) + 1);
    case 1:  // B
      if (i % 7 == 0) return v;
      return Value::Int(static_cast<int64_t>(i % 256));
    case 2:  // I
      if (i % 5 == 0) return v;
      return Value::Int((s * 37) % 32768);
    case 3:  // F
      if (i % 3 == 0) return v;
      v.kind = Value::Kind::kFloat;
      v.d = static_cast<float>(s) * 0.25f;
      return v;
    case 4:  // M
      if (i % 11 == 0) return v;
      v = Value::Int(s * 12345);
      v.kind = Value::Kind::kMoney;
      return v;
    case 5:  // D
      if (i % 13 == 0) return v;
      v.kind = Value::Kind::kDouble;
      v.d = static_cast<double>(s) / 3.0;
      return v;
    case 6:  // T
      if (i % 17 == 0) return v;
      v.kind = Value::Kind::kDateTime;
      v.d = static_cast<double>(s) * 11.5;
      return v;
    case 7:  // G
      if (i % 19 == 0) return v;
      v.kind = Value::Kind::kGuid;
      for (int b = 0; b < 16; ++b) {
        v.s.push_back(static_cast<char>((i * 31 + b * 7) & 0xff));
      }
      return v;
    case 8:  // N
      if (i % 23 == 0) return v;
      v.kind = Value::Kind::kNumeric;
      v.s.assign(17, '\0');
      v.s[0] = static_cast<char>(i % 2 == 0 ? 0x80 : 0x00);
      v.s[13] = static_cast<char>(i & 0xff);
      v.s[14] = static_cast<char>((i >> 8) & 0xff);
      v.scale = 2;
      return v;
    default:  // Y
      v.kind = Value::Kind::kBool;
      v.b = i % 4 == 1;
      return v;
  }
}

// Indexes over fixed-width columns (whose keys the pipeline makes from
// the stored bytes) get the entries the one-thread copy makes from decoded
// values, nulls and descending columns included; an index that ignores
// nulls lists no row whose columns are all null, but one with a Bool
// column lists every row.
TEST(KeyPipelineFixedTest, StoredKeysAreTheValuePathKeys) {
  hvq::testing::TempDir dir;
  const std::string path = dir.path() + "f.mdb";
  const size_t rows = 5000;  // more than one batch
  {
    auto b = DatabaseBuilder::Create(path, {});
    ASSERT_TRUE(b.ok());
    TableSpec spec{"T",
                   {{"K", ColumnType::kLong},
                    {"B", ColumnType::kByte},
                    {"I", ColumnType::kInt},
                    {"F", ColumnType::kFloat},
                    {"M", ColumnType::kMoney},
                    {"D", ColumnType::kDouble},
                    {"T", ColumnType::kDateTime},
                    {"G", ColumnType::kGuid},
                    {"N", ColumnType::kNumeric, 0, false, 18, 2},
                    {"Y", ColumnType::kBool}},
                   {{"PrimaryKey", {"K"}, true, true},
                    {"Small", {"B", "I", "F"}},
                    {"Wide", {"M", "D", "T", "G", "N", "Y"}}}};
    auto t = (*b)->AddTable(spec);
    ASSERT_TRUE(t.ok());
    for (size_t i = 0; i < rows; ++i) {
      std::vector<Value> v;
      for (size_t c = 0; c < spec.columns.size(); ++c) {
        v.push_back(FixedValue(c, i));
      }
      ASSERT_TRUE((*b)->InsertRow(*t, v).ok()) << i;
    }
    ASSERT_TRUE((*b)->Finish().ok());
  }
  auto db = Database::Open(path, {});
  ASSERT_TRUE(db.ok());
  auto def = (*db)->ReadTableDef("T");
  ASSERT_TRUE(def.ok());
  // Every index ignores nulls; every other column of Wide descends.
  ASSERT_EQ(def->real_indexes.size(), 3u);
  for (RealIndexDef& index : def->real_indexes) {
    index.flags |= kIndexFlagIgnoreNulls;
    if (index.columns.size() == 6) {
      for (size_t c = 1; c < 6; c += 2) index.columns[c].ascending = false;
    }
  }
  const Format& f = (*db)->format();
  auto plans = PlanIndexes(f, *def, {});
  ASSERT_TRUE(plans.ok());
  ASSERT_EQ(plans->builds.size(), 3u);
  for (IndexBuild& b : plans->builds) b.keep = false;
  KeyPipeline pipeline((*db)->pages(), (*db)->header().code_page, *def, *plans,
                       KeyPipeline::kNoWatch, /*unique_drops=*/false);
  ASSERT_TRUE(pipeline.Start());
  for (size_t k = 0; k < 3; ++k) ASSERT_TRUE(pipeline.taken(k)) << k;

  const OneThreadEntries one = FeedRows(**db, *def, *plans, pipeline);
  ASSERT_FALSE(pipeline.given_up());
  ASSERT_FALSE(one.refused);
  EXPECT_EQ(one.unlisted, rows / 105 + 1);  // rows 0, 105, 210, ...
  ExpectSortersHold(*plans, one.entries);
}

// The watch breaks exactly where stage 4's order would differ from the
// rows' order (CompareIndexEntries: key and slot as sort bytes): a lower
// key, an equal key at a lower slot, and (when unique keys drop repeats) a
// listed key repeating.
TEST(KeyOrderWatchTest, BreaksWhereTheKeyOrderDoes) {
  struct Row {
    std::vector<uint8_t> key;
    RowPointer slot;
  };
  struct Case {
    const char* name;
    bool unique_drops;
    std::vector<Row> rows;
    bool broken;
  };
  const std::vector<uint8_t> unlisted(std::begin(kUnlistedKey),
                                      std::end(kUnlistedKey));
  const Case cases[] = {
      {"ascending keys", false, {{{1, 2}, {9, 1}}, {{1, 3}, {2, 0}}}, false},
      {"lower key", false, {{{1, 3}, {2, 0}}, {{1, 2}, {9, 1}}}, true},
      // A key that is a proper prefix of the one before: its slot's bytes
      // decide, compared with the rest of the longer key.
      {"prefix, lower slot bytes",
       false,
       {{{1, 2, 5}, {1, 0}}, {{1, 2}, {1, 0}}},
       true},
      {"prefix, higher slot bytes",
       false,
       {{{1, 2, 0}, {1, 0}}, {{1, 2}, {0x090000, 0}}},
       false},
      {"equal key, later slot", false, {{{5}, {4, 1}}, {{5}, {4, 2}}}, false},
      {"equal key, earlier slot", false, {{{5}, {4, 2}}, {{5}, {4, 1}}}, true},
      {"equal key, unique drops", true, {{{5}, {4, 1}}, {{5}, {4, 2}}}, true},
      {"unlisted repeats, unique drops",
       true,
       {{unlisted, {4, 1}}, {unlisted, {4, 2}}},
       false},
      {"longer key, unique drops",
       true,
       {{{5}, {4, 1}}, {{5, 7}, {4, 2}}},
       false},
      // The shorter key first: the longer one's extra byte meets the
      // shorter one's slot.
      {"prefix first, lower bytes after it",
       false,
       {{{1, 2}, {0x000100, 0}}, {{1, 2, 0}, {0, 0}}},
       true},
      {"prefix first, higher bytes after it",
       false,
       {{{1, 2}, {0x000100, 0}}, {{1, 2, 0}, {0x020000, 0}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyOrderWatch watch;
    watch.Start(c.unique_drops);
    for (const Row& r : c.rows) watch.Observe(r.key, r.slot);
    EXPECT_EQ(watch.broken(), c.broken);
  }
}

}  // namespace
}  // namespace hvq::jet

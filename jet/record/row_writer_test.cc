// Codec tests of the writer layer: each structure is built, then parsed
// back with the engine's reader; a damaged byte must give a clean error.
#include "jet/record/row_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "jet/db/database_builder.h"
#include "jet/page/page_file.h"
#include "jet/page/text.h"
#include "jet/record/data_page.h"
#include "jet/record/data_page_builder.h"
#include "jet/record/long_value.h"
#include "jet/record/long_value_writer.h"
#include "jet/record/row.h"
#include "jet/record/table_def_writer.h"
#include "jet/testing/core_corpus.h"
#include "platform/testing/temp_dir.h"

namespace hvq::jet {
namespace {

// Only the kind is set; callers fill i, d, b or s afterwards.
Value Make(Value::Kind k) {
  Value v;
  v.kind = k;
  return v;
}
Value IntV(int64_t i) {
  Value v = Make(Value::Kind::kInt);
  v.i = i;
  return v;
}
Value TextV(std::string s) {
  Value v = Make(Value::Kind::kText);
  v.s = std::move(s);
  return v;
}

// A table layout made by the builder (the writer under test is the same
// code the builder uses for definitions).
TableDef LayoutFor(JetVersion version, const TableSpec& spec) {
  // Each call builds a throwaway database in a temporary directory, so offsets, var indexes and
  // lengths are what the builder assigns for this version.
  hvq::testing::TempDir dir;
  DatabaseOptions o;
  o.version = version;
  auto b = DatabaseBuilder::Create(dir.path() + "layout.mdb", o);
  EXPECT_TRUE(b.ok()) << b.status().ToString();
  auto id = (*b)->AddTable(spec);
  EXPECT_TRUE(id.ok()) << id.status().ToString();
  // The first * unwraps the Result of Definition and the second the pointer it holds; the TableDef
  // is returned by value before the builder and directory are destroyed.
  return **(*b)->Definition(*id);
}

// Fifteen columns, one for each fixed type plus four Text columns with a Binary among them;
// SampleValues and the tests index by this order.
TableSpec EveryFixedAndTextType() {
  using T = ColumnType;
  TableSpec s;
  s.name = "Types";
  s.columns = {{"B", T::kBool},    {"Y", T::kByte},     {"I", T::kInt},
               {"L", T::kLong},    {"M", T::kMoney},    {"F", T::kFloat},
               {"D", T::kDouble},  {"T", T::kDateTime}, {"G", T::kGuid},
               {"N", T::kNumeric}, {"S1", T::kText},    {"Bin", T::kBinary},
               {"S2", T::kText},   {"S3", T::kText},    {"S4", T::kText}};
  return s;
}

// Each value belongs to the column with the same index, and every integer fits its column: 200 in
// Byte, -1234 in Int, -2000000000 in Long.
std::vector<Value> SampleValues(size_t text_len) {
  std::vector<Value> v(15);
  v[0] = Make(Value::Kind::kBool);
  v[0].b = true;
  v[1] = IntV(200);
  v[2] = IntV(-1234);
  v[3] = IntV(-2000000000);
  v[4] = Make(Value::Kind::kMoney);
  v[4].i = 123456789;
  v[5] = Make(Value::Kind::kFloat);
  v[5].d = 2.5;
  v[6] = Make(Value::Kind::kDouble);
  v[6].d = -1e300;
  v[7] = Make(Value::Kind::kDateTime);
  v[7].d = 45000.25;
  v[8] = Make(Value::Kind::kGuid);
  v[8].s = std::string("0123456789abcdef");
  v[9] = Make(Value::Kind::kNumeric);
  // 17 bytes, the exact size EncodeFieldValue demands for Numeric.
  v[9].s = std::string(17, '\x01');
  v[10] = TextV(std::string(text_len, 'a'));
  v[11] = Make(Value::Kind::kBinary);
  // The explicit length keeps the embedded zero byte.
  v[11].s = std::string("\x00\xff\x10", 3);
  v[12] = Value::Null();  // a null between present variable columns
  // Every character is below U+0100, so Jet 4 may store this text compressed where the column
  // allows it, while Jet 3 maps it through the code page.
  v[13] = TextV("\xc3\xa9t\xc3\xa9");  // non-ASCII
  v[14] = TextV(std::string(text_len, 'z'));
  return v;
}

// Uses the default TextOptions: code page 1252, compression on.
std::vector<RowField> Fields(const Format& f, const TableDef& def,
                             const std::vector<Value>& values) {
  std::vector<RowField> out;
  for (size_t i = 0; i < def.columns.size(); ++i) {
    auto field = EncodeFieldValue(f, def.columns[i], values[i]);
    EXPECT_TRUE(field.ok()) << field.status().ToString();
    out.push_back(*field);
  }
  return out;
}

struct RowCase {
  JetVersion version;
  size_t text_len;  // long texts push Jet 3 rows past 256/512/768 bytes
};

class RowCodecTest : public ::testing::TestWithParam<RowCase> {};

// The row is encoded, cracked back, and each column compared by its own rule. Booleans compare
// presence with the value because the mask bit is the value. Fixed columns are decoded and
// compared as formatted text, text is decoded for the format, and Binary compares raw bytes.
TEST_P(RowCodecTest, EncodedRowCracksToTheSameValues) {
  const RowCase c = GetParam();
  const Format& f = FormatFor(c.version);
  TableDef def = LayoutFor(c.version, EveryFixedAndTextType());
  std::vector<Value> values = SampleValues(c.text_len);
  auto row = EncodeRow(f, def, Fields(f, def, values));
  ASSERT_TRUE(row.ok()) << row.status().ToString();
  auto slices = CrackRow(f, def, *row, 99, 0);
  ASSERT_TRUE(slices.ok()) << slices.status().ToString();
  ASSERT_EQ(slices->size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const ColumnDef& col = def.columns[i];
    const ColumnSlice& s = (*slices)[i];
    SCOPED_TRACE(col.name);
    if (values[i].is_null()) {
      EXPECT_FALSE(s.present);
    } else if (col.type == ColumnType::kBool) {
      EXPECT_EQ(s.present, values[i].b);
    } else if (col.is_fixed()) {
      auto v = DecodeFixedValue(col.type, s.data, col.scale);
      ASSERT_TRUE(v.ok()) << v.status().ToString();
      EXPECT_EQ(FormatValue(*v), FormatValue(values[i]));
    } else if (col.type == ColumnType::kText) {
      // DecodeJet4Text handles both compressed and UCS-2 text; Jet 3 text is read with 1252, the
      // encoder's default code page.
      std::string text = f.text_encoding == TextEncoding::kUcs2
                             ? DecodeJet4Text(s.data)
                             : CodePageToUtf8(s.data, 1252);
      EXPECT_EQ(text, values[i].s);
    } else {
      EXPECT_EQ(std::string(s.data.begin(), s.data.end()), values[i].s);
    }
  }
}

TEST_P(RowCodecTest, DamagedOffsetsGiveCorruption) {
  const RowCase c = GetParam();
  const Format& f = FormatFor(c.version);
  TableDef def = LayoutFor(c.version, EveryFixedAndTextType());
  auto row = EncodeRow(f, def, Fields(f, def, SampleValues(c.text_len)));
  ASSERT_TRUE(row.ok());
  // One mask byte per eight columns: 15 columns give 2 bytes.
  const size_t mask = (def.columns.size() + 7) / 8;
  // The var count sits right before the null mask; claiming more variable
  // columns than the row can hold must be refused, not followed.
  std::vector<uint8_t> bad = *row;
  // Overwrites var_len, which sits just before the mask: one byte in Jet 3 (127) and two in Jet 4
  // (0x7F7F).
  bad[bad.size() - mask - 1] = 0x7F;
  if (f.row_var_offset_size == 2) bad[bad.size() - mask - 2] = 0x7F;
  EXPECT_FALSE(CrackRow(f, def, bad, 1, 0).ok());
  // A row cut short.
  std::vector<uint8_t> cut(row->begin(), row->begin() + 3);
  // Three bytes cannot hold the column count, the fixed area and the mask together.
  EXPECT_FALSE(CrackRow(f, def, cut, 1, 0).ok());
  // A row zeroed where it lies records no columns: damage, not nulls.
  std::vector<uint8_t> zeroed(row->size(), 0);
  // An all-zero row claims zero columns, and the reader must report that as corruption under this
  // message.
  auto z = CrackRow(f, def, zeroed, 1, 0);
  EXPECT_EQ(z.status().code(), StatusCode::kCorruption);
  EXPECT_NE(z.status().message().find("records no columns"), std::string::npos);
}

// One cracker over rows of different shapes (nulls, a damaged row in
// between) gives what a fresh crack of each gives: nothing of the row
// before leaks into the next.
TEST_P(RowCodecTest, OneCrackerCracksRowsInTurn) {
  const RowCase c = GetParam();
  const Format& f = FormatFor(c.version);
  TableDef def = LayoutFor(c.version, EveryFixedAndTextType());
  auto full = EncodeRow(f, def, Fields(f, def, SampleValues(c.text_len)));
  // Every column is null except the Boolean, whose value is left at its default, so no variable
  // slot holds bytes.
  std::vector<Value> nulls(def.columns.size(), Value::Null());
  nulls[0] = Make(Value::Kind::kBool);
  auto empty = EncodeRow(f, def, Fields(f, def, nulls));
  ASSERT_TRUE(full.ok() && empty.ok());
  std::vector<uint8_t> cut(full->begin(), full->begin() + 3);
  RowCracker cracker;
  // Shapes alternate and failing cracks sit between successes, so state a reused cracker kept from
  // a full row or an error would show on the next row.
  for (const std::vector<uint8_t>* row :
       {&*full, &*empty, &cut, &*full, &cut, &*empty}) {
    auto fresh = CrackRow(f, def, *row, 5, 0);
    Status st = cracker.Crack(f, def, *row, 5, 0);
    // Reused and fresh cracks must agree on success and, on failure, on the exact message.
    ASSERT_EQ(st.ok(), fresh.ok()) << st.ToString();
    if (!st.ok()) {
      EXPECT_EQ(st.ToString(), fresh.status().ToString());
      continue;
    }
    ASSERT_EQ(cracker.slices().size(), fresh->size());
    for (size_t i = 0; i < fresh->size(); ++i) {
      const ColumnSlice& a = cracker.slices()[i];
      const ColumnSlice& b = (*fresh)[i];
      EXPECT_EQ(a.column, b.column) << i;
      EXPECT_EQ(a.present, b.present) << i;
      EXPECT_EQ(std::vector<uint8_t>(a.data.begin(), a.data.end()),
                std::vector<uint8_t>(b.data.begin(), b.data.end()))
          << i;
    }
  }
}

// The long Jet 3 texts make rows long enough to need jump-table entries. Test names are the format
// name, "_text" and the length.
INSTANTIATE_TEST_SUITE_P(Versions, RowCodecTest,
                         ::testing::Values(RowCase{JetVersion::kJet4, 10},
                                           RowCase{JetVersion::kJet4, 200},
                                           RowCase{JetVersion::kJet3, 10},
                                           RowCase{JetVersion::kJet3, 120},
                                           RowCase{JetVersion::kJet3, 255}),
                         [](const auto& info) {
                           return std::string(
                                      FormatFor(info.param.version).name) +
                                  "_text" + std::to_string(info.param.text_len);
                         });

// Each refusal has a different cause. 256 is outside Byte, 40000 outside Int, and Text into a Long
// is a kind mismatch. 256 characters count as 512 uncompressed UCS-2 bytes, which S1 is expected
// not to hold. Three fields against fifteen columns fail EncodeRow's count check.
TEST(RowWriterTest, RefusesValuesTheColumnCannotHold) {
  const Format& f = FormatFor(JetVersion::kJet4);
  TableDef def = LayoutFor(JetVersion::kJet4, EveryFixedAndTextType());
  EXPECT_FALSE(EncodeFieldValue(f, def.columns[1], IntV(256)).ok());  // Byte
  EXPECT_FALSE(EncodeFieldValue(f, def.columns[2], IntV(40000)).ok());
  EXPECT_FALSE(EncodeFieldValue(f, def.columns[3], TextV("x")).ok());
  EXPECT_FALSE(
      EncodeFieldValue(f, def.columns[10], TextV(std::string(256, 'a'))).ok());
  std::vector<RowField> too_few(3);
  EXPECT_FALSE(EncodeRow(f, def, too_few).ok());
}

TEST(RowWriterTest, Jet4TextIsCompressedOnlyWhenEveryCharacterFits) {
  const Format& f = FormatFor(JetVersion::kJet4);
  // Code page 0 is never consulted on the Jet 4 path.
  std::vector<uint8_t> ascii = EncodeTextBytes(f, "abc", true, 0);
  EXPECT_EQ(ascii, (std::vector<uint8_t>{0xFF, 0xFE, 'a', 'b', 'c'}));
  EXPECT_EQ(DecodeJet4Text(ascii), "abc");
  // The euro unit is above 0xFF, so the whole text is stored as two UCS-2 units, four bytes with
  // no marker.
  std::vector<uint8_t> wide = EncodeTextBytes(f, "a\xe2\x82\xac", true, 0);
  EXPECT_EQ(wide.size(), 4u);  // plain UCS-2: the euro sign is above 0xFF
  EXPECT_EQ(DecodeJet4Text(wide), "a\xe2\x82\xac");
}

class DataPageCodecTest : public ::testing::TestWithParam<JetVersion> {};

TEST_P(DataPageCodecTest, PacksRowsUntilFullAndParsesBack) {
  const Format& f = FormatFor(GetParam());
  DataPageBuilder b(f, 42);
  std::vector<std::vector<uint8_t>> rows;
  size_t refused = 0;
  for (int i = 0;; ++i) {
    // Sizes cycle from 37 to 86 bytes, each row filled with its index, so a misplaced row shows up
    // as wrong contents.
    std::vector<uint8_t> row(37 + i % 50, static_cast<uint8_t>(i));
    // Once Fits says no, AddRow must refuse the same row as well.
    if (!b.Fits(row.size())) {
      EXPECT_FALSE(b.AddRow(row).ok());
      refused = row.size();
      break;
    }
    ASSERT_TRUE(b.AddRow(row).ok());
    rows.push_back(row);
  }
  // Row 3 is flagged deleted before Build, and its bytes are not compared below.
  ASSERT_TRUE(b.SetRowFlags(3, kRowDeletedMask).ok());
  std::vector<uint8_t> page = b.Build();
  auto parsed = ParseDataPage(f, 7, page);
  ASSERT_TRUE(parsed.ok()) << parsed.status().ToString();
  EXPECT_EQ(parsed->tdef_page, 42u);
  ASSERT_EQ(parsed->rows.size(), rows.size());
  // Less room than the refused row plus two bytes must remain, so the page was filled until only
  // that row failed to fit.
  EXPECT_LT(parsed->free_space, refused + 2);  // packed densely
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i == 3) {
      EXPECT_TRUE(parsed->rows[i].deleted());
      continue;
    }
    auto bytes = parsed->RowBytes(page, static_cast<uint32_t>(i));
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->end()), rows[i]);
  }
  // MarkRowDeleted on a built page gives the same flag.
  ASSERT_TRUE(MarkRowDeleted(f, page, 5).ok());
  EXPECT_TRUE((*ParseDataPage(f, 7, page)).rows[5].deleted());
  // Row 999 is not on the page, so the mark must fail.
  EXPECT_FALSE(MarkRowDeleted(f, page, 999).ok());
  // A row offset pointing into the offset table is damage.
  std::vector<uint8_t> bad = page;
  // Points row 0's offset at byte 2, inside the page's own header, which the parser must refuse.
  StoreU16Le(&bad[f.data_row_table_offset], 2);
  EXPECT_FALSE(ParseDataPage(f, 7, bad).ok());
}

TEST_P(DataPageCodecTest, LongValuePagesCarryTheTag) {
  const Format& f = FormatFor(GetParam());
  // The long-value tag must survive Build and ParseDataPage.
  DataPageBuilder b(f, 0, /*long_value=*/true);
  ASSERT_TRUE(b.AddRow(std::vector<uint8_t>(10, 1)).ok());
  auto parsed = ParseDataPage(f, 9, b.Build());
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->long_value);
}

// Parsing into one DataPage page after page: a page with a damaged slot,
// a long-value page and fewer rows leave nothing behind in the next parse.
TEST_P(DataPageCodecTest, ParsingIntoOnePageGivesWhatAFreshParseGives) {
  const Format& f = FormatFor(GetParam());
  DataPageBuilder many(f, 42);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(many.AddRow(std::vector<uint8_t>(30, uint8_t(i))).ok());
  }
  std::vector<uint8_t> damaged = many.Build();
  // Row 4's slot, two bytes per slot, is pointed at byte 2; with kMarkBad the page still parses
  // and only that row is flagged.
  StoreU16Le(&damaged[f.data_row_table_offset + 2 * 4], 2);  // row 4
  DataPageBuilder lval(f, 0, /*long_value=*/true);
  ASSERT_TRUE(lval.AddRow(std::vector<uint8_t>(10, 1)).ok());
  DataPageBuilder few(f, 43);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(few.AddRow(std::vector<uint8_t>(50, uint8_t(i))).ok());
  }
  // The damaged page comes back later, a long-value page sits in between, and pages with fewer
  // rows follow ones with more. Stale rows, flags or bad marks left in `into` would then differ
  // from the fresh parse.
  const std::vector<std::vector<uint8_t>> pages = {
      damaged, many.Build(), lval.Build(), few.Build(), damaged, few.Build()};
  DataPage into;
  for (size_t n = 0; n < pages.size(); ++n) {
    SCOPED_TRACE(n);
    auto fresh = ParseDataPage(f, 7, pages[n], SlotCheck::kMarkBad);
    ASSERT_TRUE(fresh.ok()) << fresh.status().ToString();
    ASSERT_TRUE(
        ParseDataPageInto(f, 7, pages[n], SlotCheck::kMarkBad, &into).ok());
    EXPECT_EQ(into.tdef_page, fresh->tdef_page);
    EXPECT_EQ(into.long_value, fresh->long_value);
    EXPECT_EQ(into.free_space, fresh->free_space);
    ASSERT_EQ(into.rows.size(), fresh->rows.size());
    for (size_t r = 0; r < into.rows.size(); ++r) {
      EXPECT_EQ(into.rows[r].raw, fresh->rows[r].raw) << r;
      EXPECT_EQ(into.rows[r].start, fresh->rows[r].start) << r;
      EXPECT_EQ(into.rows[r].end, fresh->rows[r].end) << r;
      EXPECT_EQ(into.rows[r].bad, fresh->rows[r].bad) << r;
    }
  }
  // Confirms the damage was seen, so the comparisons above were not between two clean parses.
  EXPECT_TRUE(ParseDataPage(f, 7, damaged, SlotCheck::kMarkBad)->rows[4].bad);
}

// One builder taken page after page (Finish, Reset), rows placed and
// changed in place, rows taken back: every page is byte for byte the page
// a fresh builder gives with the rows that stayed, as they were changed.
TEST_P(DataPageCodecTest, ReusedBuilderGivesTheFreshBuildersPages) {
  const Format& f = FormatFor(GetParam());
  struct Step {
    size_t size;
    bool taken_back;  // RemoveLastRow right after adding it
  };
  // Each inner list is one page. Rows taken back, alone or in turn, and a long first row make
  // Reset and RemoveLastRow restore the row count and space exactly.
  const std::vector<std::vector<Step>> pages = {
      {{40, false}, {200, false}, {13, true}, {77, false}},
      {{300, true}},                              // only row taken back
      {{30, false}, {30, true}, {31, true}},      // two taken back in turn
      {{f.page_size / 2, false}, {20, false}},    // a long row first
      {{12, false}},                              // fewer rows than before
      {{900, true}, {25, false}, {400, false}}};  // taken back, then longer
  DataPageBuilder reused(f, 42);
  for (size_t p = 0; p < pages.size(); ++p) {
    SCOPED_TRACE(p);
    DataPageBuilder fresh(f, 42);
    reused.Reset();
    // Every page uses different fill bytes, so leftovers from an earlier page would change the
    // built bytes.
    uint8_t fill = static_cast<uint8_t>(p * 16 + 1);
    for (const Step& step : pages[p]) {
      std::vector<uint8_t> row(step.size, fill++);
      MutableBytes placed;
      auto n = reused.AddRow(row, &placed);
      ASSERT_TRUE(n.ok()) << n.status().ToString();
      ASSERT_EQ(placed.size(), row.size());
      // A taken-back row never reaches the fresh builder, whose page must match as if the row had
      // not been added.
      if (step.taken_back) {
        reused.RemoveLastRow();
        continue;
      }
      // Changed in place, as a copier rewrites a reference.
      placed[0] = 0xEE;
      row[0] = 0xEE;
      auto m = fresh.AddRow(row);
      ASSERT_TRUE(m.ok());
      // Both builders must hand out the same row number, so a take-back frees its number.
      EXPECT_EQ(*n, *m);
    }
    EXPECT_EQ(reused.row_count(), fresh.row_count());
    EXPECT_EQ(reused.Room(), fresh.Room());
    const std::vector<uint8_t> want = fresh.Build();
    EXPECT_EQ(reused.Build(), want);
    // Finish must give the same bytes as Build.
    const Bytes got = reused.Finish();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
  }
  DataPageBuilder empty(f, 42);
  // Taking back from an empty builder changes nothing: it stays empty and has a new builder's
  // room.
  empty.RemoveLastRow();  // nothing to take back
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.Room(), DataPageBuilder(f, 42).Room());
}

INSTANTIATE_TEST_SUITE_P(Versions, DataPageCodecTest,
                         ::testing::Values(JetVersion::kJet3,
                                           JetVersion::kJet4),
                         [](const auto& info) {
                           return std::string(FormatFor(info.param).name);
                         });

class TableDefCodecTest : public ::testing::TestWithParam<JetVersion> {};

TEST_P(TableDefCodecTest, DefinitionParsesBackFieldForField) {
  const Format& f = FormatFor(GetParam());
  TableSpec spec = EveryFixedAndTextType();
  spec.columns.push_back({"Memo", ColumnType::kMemo});
  spec.columns.push_back({"Ole", ColumnType::kOle});
  spec.indexes = {{"PK", {"L"}, true, true}, {"Two", {"I", "S1"}}};
  TableDef def = LayoutFor(GetParam(), spec);
  // Counters and pointers are set to distinct values, so the round trip cannot pass on defaults.
  def.row_count = 77;
  def.next_autonumber = 12;
  def.owned_pages = RowPointer{300, 4};
  def.free_pages = RowPointer{300, 5};
  def.real_indexes[0].first_page = 1234;
  def.real_indexes[0].usage_map = RowPointer{301, 1};
  def.var_column_usage[1].used_pages = RowPointer{302, 7};
  auto bytes = EncodeTableDefBytes(f, def);
  ASSERT_TRUE(bytes.ok()) << bytes.status().ToString();
  auto parsed = ParseTableDef(f, def.first_page, *bytes, 1252);
  ASSERT_TRUE(parsed.ok()) << parsed.status().ToString();
  EXPECT_EQ(parsed->row_count, 77u);
  EXPECT_EQ(parsed->next_autonumber, 12u);
  EXPECT_EQ(parsed->owned_pages, def.owned_pages);
  EXPECT_EQ(parsed->free_pages, def.free_pages);
  ASSERT_EQ(parsed->columns.size(), def.columns.size());
  for (size_t i = 0; i < def.columns.size(); ++i) {
    const ColumnDef& a = def.columns[i];
    const ColumnDef& b = parsed->columns[i];
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.number, b.number);
    EXPECT_EQ(a.var_index, b.var_index);
    EXPECT_EQ(a.fixed_offset, b.fixed_offset);
    EXPECT_EQ(a.length, b.length);
    EXPECT_EQ(a.flags, b.flags);
  }
  ASSERT_EQ(parsed->real_indexes.size(), 2u);
  EXPECT_EQ(parsed->real_indexes[0].first_page, 1234u);
  EXPECT_EQ(parsed->real_indexes[0].usage_map, (RowPointer{301, 1}));
  EXPECT_EQ(parsed->real_indexes[1].columns, def.real_indexes[1].columns);
  EXPECT_EQ(parsed->real_indexes[0].flags, def.real_indexes[0].flags);
  ASSERT_EQ(parsed->logical_indexes.size(), 2u);
  EXPECT_EQ(parsed->logical_indexes[0].name, "PK");
  EXPECT_TRUE(parsed->logical_indexes[0].is_primary());
  EXPECT_EQ(parsed->logical_indexes[1].name, "Two");
  ASSERT_EQ(parsed->var_column_usage.size(), 2u);
  EXPECT_EQ(parsed->var_column_usage[1].used_pages, (RowPointer{302, 7}));

  // A column count far beyond the bytes present is refused.
  std::vector<uint8_t> bad = *bytes;
  // 0xFFF columns need far more bytes than the definition holds; the parser must refuse it instead
  // of reading past the end.
  StoreU16Le(&bad[f.tdef_column_count_offset], 0xFFF);
  EXPECT_FALSE(ParseTableDef(f, def.first_page, bad, 1252).ok());
}

TEST_P(TableDefCodecTest, LongDefinitionsSpanChainedPages) {
  const Format& f = FormatFor(GetParam());
  TableSpec spec;
  spec.name = "Wide";
  // 200 long-named columns, alternating Long and Text, make the definition too large for one page.
  for (int i = 0; i < 200; ++i) {
    spec.columns.push_back({"Column_with_a_long_name_" + std::to_string(i),
                            i % 2 ? ColumnType::kText : ColumnType::kLong});
  }
  TableDef def = LayoutFor(GetParam(), spec);
  auto bytes = EncodeTableDefBytes(f, def);
  ASSERT_TRUE(bytes.ok());
  uint32_t next = 500;
  // 20 is the first page's number, and the callback numbers further pages from 500 upward.
  auto pages = BuildTableDefPages(f, *bytes, 20,
                                  [&]() -> Result<uint32_t> { return next++; });
  ASSERT_TRUE(pages.ok());
  ASSERT_GE(pages->size(), 2u);
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < pages->size(); ++i) {
    const auto& p = (*pages)[i];
    ASSERT_EQ(p.bytes.size(), f.page_size);
    EXPECT_EQ(p.bytes[0], static_cast<uint8_t>(PageType::kTableDef));
    uint32_t link = LoadU32Le(&p.bytes[f.tdef_next_page_offset]);
    // Each page links to the next page's number, and the last links to 0.
    EXPECT_EQ(link, i + 1 < pages->size() ? (*pages)[i + 1].page_number : 0);
    // The first page is taken whole and continuation pages without their header, so the joined
    // bytes read as one definition.
    joined.insert(
        joined.end(),
        p.bytes.begin() + (i == 0 ? 0 : f.tdef_continuation_header_size),
        p.bytes.end());
  }
  auto parsed = ParseTableDef(f, 20, joined, 1252);
  ASSERT_TRUE(parsed.ok()) << parsed.status().ToString();
  ASSERT_EQ(parsed->columns.size(), 200u);
  EXPECT_EQ(parsed->columns[199].name, "Column_with_a_long_name_199");
}

INSTANTIATE_TEST_SUITE_P(Versions, TableDefCodecTest,
                         ::testing::Values(JetVersion::kJet3,
                                           JetVersion::kJet4),
                         [](const auto& info) {
                           return std::string(FormatFor(info.param).name);
                         });

TEST(LongValueWriterTest, ReferencesNameTheirStorage) {
  const Format& f = FormatFor(JetVersion::kJet4);
  uint32_t next = 10;
  std::map<uint32_t, std::vector<uint8_t>> written;
  // Page numbers start at 10; written pages are kept by number, and a later write to a page
  // replaces the earlier one.
  LongValueWriter w(
      f, [&]() -> Result<uint32_t> { return next++; },
      [&](uint32_t page, Bytes b) {
        written[page].assign(b.begin(), b.end());
        return Status::Ok();
      });
  // The sizes are meant to give inline, single-page and chained storage, which the kind bytes
  // below check.
  std::vector<uint8_t> small(30, 'a'), medium(2000, 'b'), large(9000, 'c');
  auto in = w.Store(small);
  auto one = w.Store(medium);
  auto chain = w.Store(large);
  ASSERT_TRUE(in.ok() && one.ok() && chain.ok());
  ASSERT_TRUE(w.Flush().ok());
  // Byte 3 of a reference holds the storage kind; an inline reference carries the value right
  // after the kLongValueRefSize header.
  EXPECT_EQ(in->data[3], kLongValueInline);
  EXPECT_EQ(in->data.size(), kLongValueRefSize + small.size());
  EXPECT_EQ(one->data[3], kLongValueSinglePage);
  EXPECT_EQ(chain->data[3], kLongValueChain);
  // The first three bytes hold the value's total length.
  EXPECT_EQ(LoadU24Le(chain->data.data()), large.size());

  // Follow the chain through the written pages and reassemble the value.
  std::vector<uint8_t> got;
  // Bytes 4..7 point at the first chain row, with the page number above the low 8 bits and the row
  // number in them.
  uint32_t ptr = LoadU32Le(chain->data.data() + 4);
  // Ten hops at most, so a looping chain fails the test instead of hanging it.
  for (int hops = 0; ptr != 0 && hops < 10; ++hops) {
    auto& page = written.at(ptr >> 8);
    auto parsed = ParseDataPage(f, ptr >> 8, page);
    ASSERT_TRUE(parsed.ok());
    ASSERT_TRUE(parsed->long_value);
    auto row = parsed->RowBytes(page, ptr & 0xFF);
    ASSERT_TRUE(row.ok());
    // Each chain row starts with a 4-byte pointer to the next row, 0 at the end; the rest is data.
    got.insert(got.end(), row->begin() + 4, row->end());
    ptr = LoadU32Le(row->data());
  }
  EXPECT_EQ(got, large);
  // A forced kind the value cannot use is refused.
  EXPECT_FALSE(
      w.Store(std::vector<uint8_t>(5000, 'd'), LongValueStorage::kSinglePage)
          .ok());
  EXPECT_FALSE(w.Store({}, LongValueStorage::kChain).ok());
}

// One reader over values read in turn (every storage kind, pages changing
// and coming back, references that lead nowhere in between) gives what
// ReadLongValue gives for each alone: the same bytes or the same error.
TEST(LongValueReaderTest, ValuesReadInTurnAreTheValuesReadAlone) {
  for (JetVersion v : {JetVersion::kJet3, JetVersion::kJet4}) {
    const Format& f = FormatFor(v);
    SCOPED_TRACE(f.name);
    // Begins the image with a header page, so stored pages land at page 1 and up.
    std::vector<uint8_t> image = testing::MakeHeaderPage(v);
    uint32_t next = 1;
    LongValueWriter w(
        f, [&]() -> Result<uint32_t> { return next++; },
        [&](uint32_t page, Bytes b) {
          // Grows the image to hold the written page, then copies it to its offset.
          image.resize(
              std::max<size_t>(image.size(), size_t{page + 1} * f.page_size));
          std::copy(b.begin(), b.end(), image.begin() + page * f.page_size);
          return Status::Ok();
        });
    struct Stored {
      std::vector<uint8_t> value, field;
    };
    std::vector<Stored> good;
    // Sizes meant to give different storage kinds, one spanning three pages of this format; each
    // value gets its own fill byte.
    const size_t sizes[] = {30, 700, 650, 3 * size_t{f.page_size}, 900, 5};
    for (size_t size : sizes) {
      Stored st;
      st.value.assign(size, static_cast<uint8_t>('a' + good.size()));
      auto field = w.Store(st.value);
      ASSERT_TRUE(field.ok()) << field.status().ToString();
      st.field = field->data;
      good.push_back(st);
    }
    ASSERT_TRUE(w.Flush().ok());
    // An all-zero page past the last written one serves as a page that is not a data page.
    image.resize(image.size() + f.page_size);  // one page past the last
    const uint32_t empty_page =
        static_cast<uint32_t>(image.size() / f.page_size) - 1;
    auto bad = [&](size_t from, size_t at, uint32_t word) {
      std::vector<uint8_t> field = good[from].field;
      StoreU32Le(field.data() + at, word);
      return field;
    };
    const uint32_t chain_word = LoadU32Le(good[3].field.data());
    // Five fields are damaged: a row number of 0xF0 on a real page, page 0x7F0000 far past the
    // file, a length half a page longer than the chain, the top two flag bits set, and a pointer
    // at the empty page.
    const std::vector<std::vector<uint8_t>> fields = {
        good[1].field, good[3].field,
        // A row the page does not have.
        bad(1, 4, (LoadU32Le(good[1].field.data() + 4) & ~0xFFu) | 0xF0),
        good[2].field, good[0].field, good[1].field,
        bad(2, 4, 0x7F0000u << 8),  // a page past the file
        good[3].field,
        // Longer than its chain.
        bad(3, 0, chain_word + f.page_size / 2), good[4].field, good[1].field,
        bad(4, 0,
            (LoadU32Le(good[4].field.data()) & 0x3FFFFFFFu) |
                0xC0000000u),        // unknown storage flags
        bad(4, 4, empty_page << 8),  // a page that is no data page
        good[2].field, good[5].field};
    // With only two cached pages, pages are evicted and read back as the values move between
    // pages.
    auto file = PageFile::FromBytes(image, /*cache_pages=*/2);
    ASSERT_TRUE(file.ok()) << file.status().ToString();
    LongValueReader reader(**file);
    size_t read_ok = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
      SCOPED_TRACE(i);
      auto alone = ReadLongValue(**file, fields[i]);
      auto got = reader.Read(fields[i]);
      ASSERT_EQ(got.ok(), alone.ok())
          << got.status().ToString() << " / " << alone.status().ToString();
      if (!got.ok()) {
        EXPECT_EQ(got.status().ToString(), alone.status().ToString());
        continue;
      }
      ++read_ok;
      EXPECT_TRUE(
          std::equal(got->begin(), got->end(), alone->begin(), alone->end()));
    }
    // Only the five damaged fields may fail.
    EXPECT_EQ(read_ok, fields.size() - 5);
    // After the mixed run, the same reader must still return every stored value exactly.
    for (const Stored& st : good) {
      auto got = reader.Read(st.field);
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(std::equal(got->begin(), got->end(), st.value.begin(),
                             st.value.end()));
    }
  }
}

}  // namespace
}  // namespace hvq::jet

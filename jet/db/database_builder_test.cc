// Database builder tests: what the builder refuses, text in the database's
// code page, the recorded sort order, damaged encrypted pages, and long
// values of every storage kind read back (generated whole files are tested
// beside the generator, jet/testing/generate_test.cc).
#include "jet/db/database_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "jet/db/database.h"
#include "jet/record/long_value.h"
#include "jet/record/row.h"
#include "jet/record/usage_map.h"
#include "jet/testing/generate.h"
#include "platform/testing/temp_dir.h"

namespace hvq::jet {
namespace {

// Each refusal is checked on one builder: a repeated table name gives AlreadyExists, and an index
// that names a column the table lacks fails. The row tests then run on the first table, which is
// still usable.
TEST(DatabaseBuilderTest, RefusesBadInput) {
  hvq::testing::TempDir dir;
  auto b = DatabaseBuilder::Create(dir.path() + "x.mdb", {});
  ASSERT_TRUE(b.ok());
  TableSpec t{"T", {{"A", ColumnType::kLong}}, {{"PK", {"A"}, true, true}}};
  auto id = (*b)->AddTable(t);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ((*b)->AddTable(t).status().code(), StatusCode::kAlreadyExists);
  // The index "I" lists the column "Nope", but table "U" has only column "A", so AddTable must
  // fail.
  EXPECT_FALSE(
      (*b)->AddTable({"U", {{"A", ColumnType::kLong}}, {{"I", {"Nope"}}}})
          .ok());
  Value one;
  one.kind = Value::Kind::kInt;
  one.i = 1;
  // An empty span gives zero values for a table with one column, so the count check refuses it
  // before anything is stored.
  EXPECT_FALSE((*b)->InsertRow(*id, {}).ok());  // wrong value count
  // `{&one, 1}` builds a one-element span from a pointer and a count. The same value is inserted
  // twice, and neither insert is refused.
  ASSERT_TRUE((*b)->InsertRow(*id, {&one, 1}).ok());
  ASSERT_TRUE((*b)->InsertRow(*id, {&one, 1}).ok());
  // The unique primary key sees the duplicate when the index is built.
  EXPECT_FALSE((*b)->Finish().ok());

  // The generator refuses Chinese text with Jet 3 up front with InvalidArgument, before it builds
  // any file.
  GenerateOptions chinese_jet3;
  chinese_jet3.version = JetVersion::kJet3;
  chinese_jet3.chinese_text = true;
  EXPECT_EQ(Generate(dir.path() + "j3.mdb", chinese_jet3).status().code(),
            StatusCode::kInvalidArgument);
}

// The text goes in as UTF-8 under code page 1251 and must read back as the same UTF-8 bytes. The
// header must also record 1251, so the code page chosen in the options reaches the file.
TEST(DatabaseBuilderTest, Jet3TextUsesTheDatabaseCodePage) {
  hvq::testing::TempDir dir;
  DatabaseOptions o;
  o.version = JetVersion::kJet3;
  o.code_page = 1251;
  const std::string path = dir.path() + "cp.mdb";
  auto b = DatabaseBuilder::Create(path, o);
  ASSERT_TRUE(b.ok());
  auto id = (*b)->AddTable({"Words", {{"W", ColumnType::kText, 50}}, {}});
  ASSERT_TRUE(id.ok());
  Value w;
  w.kind = Value::Kind::kText;
  w.s = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82";  // Cyrillic
  ASSERT_TRUE((*b)->InsertRow(*id, {&w, 1}).ok());
  ASSERT_TRUE((*b)->Finish().ok());
  auto db = Database::Open(path, {});
  ASSERT_TRUE(db.ok()) << db.status().ToString();
  EXPECT_EQ((*db)->header().code_page, 1251);
  auto def = (*db)->ReadTableDef("Words");
  ASSERT_TRUE(def.ok());
  std::vector<std::string> got;
  ASSERT_TRUE(
      (*db)
          ->ScanRows(*def,
                     [&](const RowLocation&, const std::vector<Value>& v) {
                       got.push_back(v[0].s);
                       return true;
                     })
          .ok());
  EXPECT_EQ(got, std::vector<std::string>{w.s});
}

// A table without indexes must build under a sort order other than General. Both the header and
// each text column's definition must record that order.
TEST(DatabaseBuilderTest, OtherSortOrderIsRecordedAndTextKeysRefused) {
  hvq::testing::TempDir dir;
  DatabaseOptions o;
  o.sort_order = 0x0C0A;  // Spanish
  const std::string path = dir.path() + "es.mdb";
  auto b = DatabaseBuilder::Create(path, o);
  ASSERT_TRUE(b.ok());
  auto plain = (*b)->AddTable({"P", {{"S", ColumnType::kText}}, {}});
  ASSERT_TRUE(plain.ok());
  Value v;
  v.kind = Value::Kind::kText;
  v.s = "ni\xc3\xb1o";
  ASSERT_TRUE((*b)->InsertRow(*plain, {&v, 1}).ok());
  // Text keys exist only for the General order: refused, never guessed.
  auto indexed =
      (*b)->AddTable({"I", {{"S", ColumnType::kText}}, {{"S", {"S"}}}});
  // The refusal may come from AddTable or from the first InsertRow, and the test accepts either.
  // If the table was added, it is dropped so that Finish does not try to build its text index.
  if (indexed.ok()) {
    EXPECT_FALSE((*b)->InsertRow(*indexed, {&v, 1}).ok());
    ASSERT_TRUE((*b)->DropTable(*indexed).ok());
  }
  ASSERT_TRUE((*b)->Finish().ok());
  auto db = Database::Open(path, {});
  ASSERT_TRUE(db.ok()) << db.status().ToString();
  EXPECT_EQ((*db)->header().sort_order, 0x0C0Au);
  auto def = (*db)->ReadTableDef("P");
  ASSERT_TRUE(def.ok());
  // The sort order is stored per text column in the tdef as well as in the header.
  EXPECT_EQ(def->columns[0].sort_order, 0x0C0A);
}

// A non-zero database_key makes the generator write RC4-encrypted pages. Damaged encrypted bytes
// must surface as errors when rows or definitions are read, not when the file is opened.
TEST(DatabaseBuilderTest, DamagedEncryptedPagesGiveCleanErrors) {
  hvq::testing::TempDir dir;
  GenerateOptions o;
  o.rows = 50;
  o.database_key = 0x01020304;
  const std::string path = dir.path() + "e.mdb";
  ASSERT_TRUE(Generate(path, o).ok());
  // The two page numbers are found in an inner scope, so that database is closed before the file
  // is changed on disk.
  uint32_t tdef = 0, data = 0;
  {
    auto db = Database::Open(path, {});
    ASSERT_TRUE(db.ok());
    auto def = (*db)->ReadTableDef("T1");
    ASSERT_TRUE(def.ok());
    tdef = def->first_page;
    ASSERT_TRUE(
        (*db)
            ->ScanRows(*def,
                       [&](const RowLocation& loc, const std::vector<Value>&) {
                         data = loc.page;
                         // Returning false stops the scan after the first row, so `data` is the
                         // page that holds the first stored row.
                         return false;
                       })
            .ok());
  }
  const Format& f = FormatFor(JetVersion::kJet4);
  // The lambda XORs bit 0x40 of one byte in place, reading and writing at the same offset. Each
  // call reopens the file, so the flips build on each other.
  auto flip = [&](uint64_t offset) {
    std::FILE* fp = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(fp, nullptr);
    std::fseek(fp, static_cast<long>(offset), SEEK_SET);
    int c = std::fgetc(fp);
    std::fseek(fp, static_cast<long>(offset), SEEK_SET);
    std::fputc(c ^ 0x40, fp);
    std::fclose(fp);
  };
  // RC4 flips the same plain bit: the row count of the data page now
  // claims slots past the page's offset table.
  flip(uint64_t{data} * f.page_size + f.data_row_count_offset + 1);
  auto db = Database::Open(path, {});
  // Open still succeeds because the header is intact, so the damage must be caught by the scan
  // itself.
  ASSERT_TRUE(db.ok());
  auto def = (*db)->ReadTableDef("T1");
  ASSERT_TRUE(def.ok());
  Status scan = (*db)->ScanRows(
      *def, [](const RowLocation&, const std::vector<Value>&) { return true; });
  EXPECT_FALSE(scan.ok());
  // The table definition's page type byte.
  flip(uint64_t{tdef} * f.page_size);
  auto db2 = Database::Open(path, {});
  ASSERT_TRUE(db2.ok());
  EXPECT_FALSE((*db2)->ReadTableDef("T1").ok());
}

// The suite runs six cases, each pair of Jet version and forced storage kind, through
// INSTANTIATE_TEST_SUITE_P below.
class LongValueStorageTest : public ::testing::TestWithParam<
                                 std::tuple<JetVersion, LongValueStorage>> {};

TEST_P(LongValueStorageTest, ForcedStorageReadsBackAndDamageIsCaught) {
  const auto [version, storage] = GetParam();
  hvq::testing::TempDir dir;
  DatabaseOptions o;
  o.version = version;
  const std::string path = dir.path() + "lv.mdb";
  auto b = DatabaseBuilder::Create(path, o);
  ASSERT_TRUE(b.ok());
  auto id = (*b)->AddTable(
      {"L", {{"M", ColumnType::kMemo}, {"O", ColumnType::kOle}}, {}});
  ASSERT_TRUE(id.ok());
  // Sizes each storage kind can hold in both page sizes.
  const size_t n = storage == LongValueStorage::kInline       ? 50
                   : storage == LongValueStorage::kSinglePage ? 1500
                                                              : 7000;
  std::vector<Value> row(2);
  row[0].kind = Value::Kind::kText;
  row[0].s = std::string(n, 'q');
  row[1].kind = Value::Kind::kBinary;
  // The bytes cycle through i*7 modulo 256, so the OLE value is not uniform and a misplaced
  // fragment would not compare equal.
  for (size_t i = 0; i < n; ++i) row[1].s.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE((*b)->InsertRow(*id, row, storage).ok());
  ASSERT_TRUE((*b)->Finish().ok());

  auto db = Database::Open(path, {});
  ASSERT_TRUE(db.ok()) << db.status().ToString();
  auto def = (*db)->ReadTableDef("L");
  ASSERT_TRUE(def.ok());
  std::vector<Value> got;
  std::vector<uint8_t> ole_field;
  // ScanRawRows yields the stored row bytes. CrackRow splits them into per-column slices, and
  // slice 1 is the OLE column's field as stored: the long-value reference, not the value.
  ASSERT_TRUE((*db)
                  ->ScanRawRows(*def,
                                [&](const RowLocation& loc, Bytes raw) {
                                  auto slices = CrackRow((*db)->format(), *def,
                                                         raw, loc.page, 0);
                                  EXPECT_TRUE(slices.ok());
                                  ole_field.assign((*slices)[1].data.begin(),
                                                   (*slices)[1].data.end());
                                  return true;
                                })
                  .ok());
  ASSERT_TRUE(
      (*db)
          ->ScanRows(*def,
                     [&](const RowLocation&, const std::vector<Value>& v) {
                       got = v;
                       return true;
                     })
          .ok());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].s, row[0].s);
  EXPECT_EQ(got[1].s, row[1].s);
  // The reference must report the full length n and the storage kind that was forced, whatever the
  // size alone would have chosen.
  auto ref = ParseLongValueRef(ole_field);
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->length, n);
  const LongValueKind want_kind =
      storage == LongValueStorage::kInline       ? LongValueKind::kInline
      : storage == LongValueStorage::kSinglePage ? LongValueKind::kSinglePage
                                                 : LongValueKind::kChain;
  EXPECT_EQ(ref->kind, want_kind);
  // An inline value lives inside the reference itself, so there is no LVAL slot to corrupt.
  if (want_kind == LongValueKind::kInline) return;
  // Point the reference's row at a slot the LVAL page does not have.
  std::vector<uint8_t> bad = ole_field;
  bad[4] = 0xF0;
  // ReadLongValue follows the altered reference through the page source and must return an error
  // rather than data.
  EXPECT_FALSE(ReadLongValue((*db)->pages(), bad).ok());
}

// Combine forms every pairing of the two versions with the three storage kinds.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LongValueStorageTest,
    ::testing::Combine(::testing::Values(JetVersion::kJet3, JetVersion::kJet4),
                       ::testing::Values(LongValueStorage::kInline,
                                         LongValueStorage::kSinglePage,
                                         LongValueStorage::kChain)));

}  // namespace
}  // namespace hvq::jet

// Test-database generator. See generate.h.
#include "jet/testing/generate.h"

#include <algorithm>
#include <cmath>

namespace hvq::jet {
namespace {

// splitmix64: a tiny, well-mixed, portable generator.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Holds one generator per (seed, table, row): the state comes from those three numbers only, so
// any row can be regenerated without the earlier rows, and tests can call GeneratedRow for rows in
// any order.
class Rng {
 public:
  Rng(uint64_t seed, uint32_t table, uint64_t row)
      : s_(Mix(seed ^ Mix(table * 0x100000001B3ull ^ Mix(row)))) {}
  // Advances the state through Mix and returns the new state, so the first value drawn is Mix of
  // the seeded state, not the seeded state itself.
  uint64_t Next() { return s_ = Mix(s_); }
  // Takes the remainder of one draw, so Below(10) gives 0..9; with n == 0 it returns 0 without
  // advancing the state.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }

 private:
  uint64_t s_;
};

// Holds 62 letters and digits plus a space; callers use sizeof - 1 so the terminating NUL is never
// picked.
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 ";

// Common Traditional Chinese characters, a blank among them, as UTF-8.
constexpr const char* kHanCharacters[] = {
    "資", "料", "庫", "維", "護", "程", "式", "客", "戶", "訂", "單",
    "產", "品", "臺", "北", "高", "雄", "電", "話", "地", "址", "備",
    "註", "金", "額", "數", "量", "日", "期", "帳", "號", "員", "工",
    "廠", "商", "價", "格", "說", "明", "貨", " "};

// Here n counts characters, not bytes: a Latin string has n bytes, while a Chinese one mixes
// 3-byte characters with the 1-byte blank. Both branches consume exactly one draw per character.
std::string Letters(Rng& r, size_t n, bool chinese) {
  std::string s;
  if (!chinese) {
    s.assign(n, 'x');
    for (auto& c : s) c = kAlphabet[r.Below(sizeof(kAlphabet) - 1)];
    return s;
  }
  constexpr size_t kCount = sizeof(kHanCharacters) / sizeof(kHanCharacters[0]);
  for (size_t i = 0; i < n; ++i) s += kHanCharacters[r.Below(kCount)];
  return s;
}

// Leaves the payload fields as Value default-initialises them; callers then set i, d, b or s to
// suit the kind.
Value V(Value::Kind k) {
  Value v;
  v.kind = k;
  return v;
}

}  // namespace

TableSpec GeneratedTableSpec(const GenerateOptions& o, uint32_t table) {
  using T = ColumnType;
  TableSpec s;
  s.name = "T" + std::to_string(table);
  // Clamps Name's length: a value_size of 0 becomes 1 and 300 becomes 255.
  uint16_t name_len =
      static_cast<uint16_t>(std::clamp<uint32_t>(o.value_size, 1, 255));
  s.columns = {{"ID", T::kLong, 0, true},
               {"Code", T::kLong},
               {"Name", T::kText, name_len},
               {"Amount", T::kMoney},
               {"Ratio", T::kDouble},
               {"Created", T::kDateTime},
               {"Flag", T::kBool},
               {"Small", T::kInt},
               {"Tiny", T::kByte},
               {"Score", T::kFloat},
               {"Uid", T::kGuid},
               {"Bin", T::kBinary, 16},
               {"Notes", T::kMemo},
               {"Blob", T::kOle}};
  const std::vector<IndexSpec> all = {{"PrimaryKey", {"ID"}, true, true},
                                      {"Code", {"Code"}},
                                      {"Created", {"Created"}},
                                      {"Flag", {"Flag"}},
                                      {"Uid", {"Uid"}},
                                      {"Name", {"Name"}}};
  // Takes the first min(indexes, 6) entries of the fixed list, so indexes = 2 gives PrimaryKey and
  // Code. This clamps on its own even though Generate rejects more than 6.
  for (uint32_t i = 0; i < std::min<uint32_t>(o.indexes, 6); ++i) {
    s.indexes.push_back(all[i]);
  }
  return s;
}

std::vector<Value> GeneratedRow(const GenerateOptions& o, uint32_t table,
                                uint64_t row) {
  // Every column consumes draws in a fixed order, so adding or reordering a draw shifts every
  // later column and changes every file already generated from a given seed.
  Rng r(o.seed, table, row);
  using K = Value::Kind;
  std::vector<Value> v(14);
  v[0] = V(K::kInt);
  v[0].i = static_cast<int64_t>(row + 1);
  v[1] = V(K::kInt);
  // Gives Code a value in [-1000000000, 1000000000).
  v[1].i = static_cast<int64_t>(r.Below(2000000000)) - 1000000000;
  v[2] = V(K::kText);
  v[2].s = Letters(r, 1 + r.Below(std::clamp<uint32_t>(o.value_size, 1, 255)),
                   o.chinese_text);
  v[3] = V(K::kMoney);
  // Gives Amount a multiple of 100 from -5000000000 to 4999999900.
  v[3].i = static_cast<int64_t>(r.Below(100000000)) * 100 - 5000000000ll;
  v[4] = V(K::kDouble);
  // Gives Ratio a multiple of 1/64 in [-8192, 8192); every such value is exact in a double.
  v[4].d = static_cast<double>(r.Below(1 << 20)) / 64.0 - 8192.0;
  v[5] = V(K::kDateTime);
  // Whole seconds between 1990 and 2030.
  v[5].d = 32874.0 + static_cast<double>(r.Below(14600 * 86400ull)) / 86400.0;
  v[6] = V(K::kBool);
  v[6].b = r.Below(2) == 1;
  v[7] = V(K::kInt);
  v[7].i = static_cast<int64_t>(r.Below(65536)) - 32768;
  v[8] = V(K::kInt);
  v[8].i = static_cast<int64_t>(r.Below(256));
  v[9] = V(K::kFloat);
  // Gives Score a multiple of 1/8 below 512, which is exact in single precision, so storing it as
  // Single loses nothing.
  v[9].d = static_cast<double>(r.Below(4096)) / 8.0;
  v[10] = V(K::kGuid);
  v[10].s.resize(16);
  for (auto& c : v[10].s) c = static_cast<char>(r.Below(256));
  v[11] = V(K::kBinary);
  // Gives Bin 1 to 16 bytes, which fits the column's declared size of 16.
  v[11].s.resize(1 + r.Below(16));
  for (auto& c : v[11].s) c = static_cast<char>(r.Below(256));
  // Some nulls in optional columns.
  if (r.Below(10) == 0) v[2] = Value::Null();
  if (r.Below(10) == 0) v[4] = Value::Null();
  // Memo values of every storage kind on the first rows, rarer later:
  // inline, one LVAL row, a chain of LVAL rows, empty.
  static constexpr size_t kMemoSizes[] = {40, 700, 5000, 0};
  // Rows 0..3 use the row number without a draw; later rows draw 0..999. Kind 0 covers 0 and 4..29
  // (27 values, 40 characters), kind 1 covers 1 and 30..39 (11 values, 700), kinds 2 and 3 get two
  // values each, and the other 958 leave Notes as the default element.
  uint64_t memo = row < 4 ? row : r.Below(1000);
  int kind = memo == 0 || (memo >= 4 && memo < 30)    ? 0
             : memo == 1 || (memo >= 30 && memo < 40) ? 1
             : memo == 2 || memo == 40                ? 2
             : memo == 3 || memo == 41                ? 3
                                                      : -1;
  if (kind >= 0) {
    v[12] = V(K::kText);
    v[12].s = Letters(r, kMemoSizes[kind], o.chinese_text);
  }
  // Because || short-circuits, row 4 always gets a Blob and skips the draw. Every other row gets
  // one when its draw is 0 out of 500.
  if (row == 4 || r.Below(500) == 0) {
    v[13] = V(K::kBinary);
    v[13].s.resize(1 + r.Below(3000));
    for (auto& c : v[13].s) c = static_cast<char>(r.Below(256));
  }
  return v;
}

bool GeneratedRowDeleted(const GenerateOptions& o, uint32_t table,
                         uint64_t row) {
  // With no deletion requested this returns at once, without building a generator.
  if (o.deleted <= 0) return false;
  // XORing the seed with a fixed constant gives a stream separate from GeneratedRow's for the same
  // table and row, so whether a row is deleted does not depend on its values.
  Rng r(o.seed ^ 0xDE1E7Eull, table, row);
  // For example, deleted = 0.25 deletes a row when its draw is below 250000, which is about a
  // quarter of the rows. A fraction of 1 would delete every row, which the check in Generate
  // rejects.
  return static_cast<double>(r.Below(1000000)) < o.deleted * 1000000.0;
}

Result<GenerateSummary> Generate(const std::string& path,
                                 const GenerateOptions& o) {
  if (o.tables == 0) return Status::InvalidArgument("need at least one table");
  if (o.indexes > 6) return Status::InvalidArgument("at most 6 indexes");
  if (o.deleted < 0 || o.deleted >= 1) {
    return Status::InvalidArgument("deleted fraction must be in [0, 1)");
  }
  if (o.chinese_text && o.version != JetVersion::kJet4) {
    return Status::InvalidArgument("Chinese text needs a Jet 4 database");
  }
  DatabaseOptions db;
  db.version = o.version;
  db.password = o.password;
  db.database_key = o.database_key;
  HVQ_ASSIGN_OR_RETURN(auto builder, DatabaseBuilder::Create(path, db));
  GenerateSummary sum;
  // A scratch table, filled and dropped, leaves free pages at the start.
  if (o.deleted > 0) {
    TableSpec scratch;
    scratch.name = "Scratch";
    scratch.columns = {{"Filler", ColumnType::kText, 200}};
    HVQ_ASSIGN_OR_RETURN(auto id, builder->AddTable(scratch));
    Value filler;
    filler.kind = Value::Kind::kText;
    filler.s = std::string(200, 'z');
    for (int i = 0; i < 60; ++i) {
      HVQ_RETURN_IF_ERROR(builder->InsertRow(id, {&filler, 1}).status());
    }
    HVQ_RETURN_IF_ERROR(builder->DropTable(id));
  }
  // Tables are numbered from 1, matching the T<n> names and the table argument of GeneratedRow and
  // GeneratedRowDeleted.
  for (uint32_t t = 1; t <= o.tables; ++t) {
    HVQ_ASSIGN_OR_RETURN(auto id, builder->AddTable(GeneratedTableSpec(o, t)));
    uint64_t live = 0;
    for (uint64_t r = 0; r < o.rows; ++r) {
      std::vector<Value> row = GeneratedRow(o, t, r);
      // The RowPointer returned by InsertRow lets the row be deleted right after insertion.
      HVQ_ASSIGN_OR_RETURN(RowPointer where, builder->InsertRow(id, row));
      ++sum.rows_inserted;
      if (GeneratedRowDeleted(o, t, r)) {
        HVQ_RETURN_IF_ERROR(builder->DeleteRow(id, where));
        ++sum.rows_deleted;
      } else {
        ++live;
      }
    }
    // Appends one entry per table in order, so live_rows[t - 1] belongs to table T<t>.
    sum.live_rows.push_back(live);
  }
  // Finish runs only after every table is written; any early error return skips it.
  HVQ_RETURN_IF_ERROR(builder->Finish());
  return sum;
}

}  // namespace hvq::jet

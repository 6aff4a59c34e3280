// Generator tests: generated files read back through the engine's reader
// with exactly the generated content, for every kind of file the generator
// makes; the same seed gives the same bytes; the same files through
// mdbtools and mdb-reader where those are installed (skipped clearly
// otherwise).
#include "jet/testing/generate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "jet/db/database.h"
#include "jet/record/usage_map.h"
#include "jet/testing/fixtures.h"
#include "jet/testing/generate_kinds.h"
#include "platform/ascii.h"
#include "platform/testing/temp_dir.h"

namespace hvq::jet {
namespace {

using testing::Kind;
using testing::kKinds;
using testing::OptionsFor;

// Expected live rows of a table, each as the canonical text of its values.
std::vector<std::vector<std::string>> ExpectedRows(const GenerateOptions& o,
                                                   uint32_t table) {
  // Builds rows in insertion order with deleted rows skipped. The reader test compares rows by
  // position, so it relies on ScanRows giving them in that order. "<null>" keeps nulls apart from
  // any formatted value.
  std::vector<std::vector<std::string>> rows;
  for (uint64_t r = 0; r < o.rows; ++r) {
    if (GeneratedRowDeleted(o, table, r)) continue;
    std::vector<std::string> row;
    for (const Value& v : GeneratedRow(o, table, r)) {
      row.push_back(v.is_null() ? "<null>" : FormatValue(v));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Each parameter builds a fresh file in its own TempDir. dir_ is declared first, so it is
// constructed before SetUp uses its path.
class GeneratedFileTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    options_ = OptionsFor(GetParam());
    path_ = dir_.path() + "gen.mdb";
    auto sum = Generate(path_, options_);
    // A fatal assertion in SetUp stops the test before its body runs, so the body never sees a
    // missing file.
    ASSERT_TRUE(sum.ok()) << sum.status().ToString();
    summary_ = *sum;
  }
  hvq::testing::TempDir dir_;
  GenerateOptions options_;
  GenerateSummary summary_;
  std::string path_;
};

TEST_P(GeneratedFileTest, ReaderSeesExactlyTheGeneratedRows) {
  OpenOptions open;
  open.password = options_.password;
  auto db = Database::Open(path_, open);
  ASSERT_TRUE(db.ok()) << db.status().ToString();
  EXPECT_EQ((*db)->format().version, options_.version);
  EXPECT_EQ((*db)->header().database_key, options_.database_key);
  EXPECT_EQ((*db)->header().password, options_.password);

  std::vector<std::string> names;
  // The argument true is what makes the MSys names show up here; FixturesTest passes false and
  // expects only the user tables.
  for (const auto& t : (*db)->Tables(true)) names.push_back(t.name);
  for (const char* sys :
       {"MSysObjects", "MSysACEs", "MSysQueries", "MSysRelationships"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), sys), names.end()) << sys;
  }
  // The dropped scratch table is gone from the catalog.
  EXPECT_EQ(std::find(names.begin(), names.end(), "Scratch"), names.end());

  for (uint32_t t = 1; t <= options_.tables; ++t) {
    SCOPED_TRACE("T" + std::to_string(t));
    auto def = (*db)->ReadTableDef("T" + std::to_string(t));
    ASSERT_TRUE(def.ok()) << def.status().ToString();
    EXPECT_EQ(def->logical_indexes.size(), options_.indexes);
    std::vector<std::vector<std::string>> got;
    Status st = (*db)->ScanRows(
        *def, [&](const RowLocation&, const std::vector<Value>& values) {
          std::vector<std::string> row;
          for (const Value& v : values) {
            row.push_back(v.is_null() ? "<null>" : FormatValue(v));
          }
          got.push_back(std::move(row));
          return true;
        });
    ASSERT_TRUE(st.ok()) << st.ToString();
    auto want = ExpectedRows(options_, t);
    // The definition's row count must equal the live rows, so deleted rows must not be counted.
    EXPECT_EQ(def->row_count, want.size());
    ASSERT_EQ(got.size(), want.size());
    // ASSERT stops at the first mismatched row and reports its index, rather than flooding the
    // output for every later row.
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], want[i]) << "row " << i;
    }
  }
}

TEST_P(GeneratedFileTest, FreePagesAndDeletedSlotsAppearWhenAskedFor) {
  OpenOptions open;
  open.password = options_.password;
  auto db = Database::Open(path_, open);
  ASSERT_TRUE(db.ok());
  auto global = ReadGlobalUsage((*db)->pages());
  ASSERT_TRUE(global.ok()) << global.status().ToString();
  // Free pages come from the dropped scratch table, which Generate creates only when deleted > 0.
  if (options_.deleted > 0) {
    EXPECT_GT(summary_.rows_deleted, 0u);
    EXPECT_FALSE(global->free_pages.empty());
  } else {
    EXPECT_TRUE(global->free_pages.empty());
  }
}

// The kind names become test-name suffixes, so each name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Kinds, GeneratedFileTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return info.param.name; });
// When the file cannot be opened this yields an empty string, which the EXPECT_FALSE below
// catches.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(GenerateTest, SameSeedGivesTheSameBytes) {
  hvq::testing::TempDir dir;
  // kKinds[2] is Jet4Fragmented. The third file, made with the next seed, must differ, which shows
  // that the seed reaches the bytes.
  GenerateOptions o = OptionsFor(kKinds[2]);  // indexes and deletes
  o.rows = 300;
  ASSERT_TRUE(Generate(dir.path() + "a.mdb", o).ok());
  ASSERT_TRUE(Generate(dir.path() + "b.mdb", o).ok());
  o.seed += 1;
  ASSERT_TRUE(Generate(dir.path() + "c.mdb", o).ok());
  const std::string a = ReadAll(dir.path() + "a.mdb");
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, ReadAll(dir.path() + "b.mdb"));
  EXPECT_NE(a, ReadAll(dir.path() + "c.mdb"));
}

TEST(FixturesTest, FragmentedDatabaseIsReadable) {
  hvq::testing::TempDir dir;
  auto f = testing::BuildFragmentedDatabase(dir.path() + "frag.mdb", {});
  ASSERT_TRUE(f.ok()) << f.status().ToString();
  EXPECT_GT(f->summary.rows_deleted, 0u);
  auto db = Database::Open(f->path, {});
  ASSERT_TRUE(db.ok()) << db.status().ToString();
  EXPECT_EQ((*db)->Tables(false).size(), f->options.tables);
}

// ---- Oracles: mdbtools and mdb-reader read the generated files. ----

std::string RunCommand(const std::string& cmd, int* status) {
  // Runs the command through the shell and collects only its standard output; callers that want
  // errors in the output add 2>&1. The status is pclose's wait status, so 0 means the command
  // exited 0, and -1 means popen itself failed.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  std::array<char, 65536> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
    out.append(buf.data(), n);
  *status = ::pclose(p);
  return out;
}

bool HaveCommand(const std::string& name) {
  int st = 0;
  RunCommand("command -v " + name + " >/dev/null 2>&1", &st);
  return st == 0;
}

// Splits on '\n' without producing a field after a trailing newline: "a\nb\n" gives {"a","b"},
// "a\n\nb" keeps the empty line, and empty input gives no lines.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The oracles print GUIDs and binary their own way; compare hex digits.
std::string HexDigits(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return AsciiLower(out);
}

// Expected row as the oracles print it: money and GUID normalised by the
// comparison, binary as hex, nulls empty.
std::vector<std::string> OracleRow(const std::vector<Value>& values) {
  std::vector<std::string> out;
  for (const Value& v : values) {
    if (v.is_null()) {
      out.push_back("");
    } else if (v.kind == Value::Kind::kGuid || v.kind == Value::Kind::kBinary) {
      out.push_back(HexDigits(FormatValue(v)));
    } else {
      out.push_back(FormatValue(v));
    }
  }
  return out;
}

// Expected rows of generated table `t` that were not deleted, in order.
std::vector<std::vector<std::string>> OracleRows(const GenerateOptions& o,
                                                 uint32_t t) {
  std::vector<std::vector<std::string>> out;
  for (uint64_t r = 0; r < o.rows; ++r) {
    if (!GeneratedRowDeleted(o, t, r)) {
      out.push_back(OracleRow(GeneratedRow(o, t, r)));
    }
  }
  return out;
}

// Turns each pair of hex digits into one byte, so "4142" becomes "AB"; a lone trailing digit is
// ignored.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t k = 0; k + 1 < hex.size(); k += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
  }
  return out;
}

// Always returns at least one field: "" gives {""} and "a||b" gives {"a","","b"}.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = line.find(sep, start);
    out.push_back(line.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Columns compared with the oracles' text: Money is printed with a
// different number of decimals by mdb-reader, so it is compared as a
// number; GUID and binary as hex digits.
void CompareOracleRow(const std::vector<std::string>& got,
                      const std::vector<std::string>& want, size_t row) {
  ASSERT_EQ(got.size(), want.size()) << "row " << row;
  for (size_t c = 0; c < want.size(); ++c) {
    std::string g = got[c];
    if (c == 10 || c == 11 || c == 13) g = HexDigits(g);
    if (c == 3 && !g.empty()) {
      EXPECT_DOUBLE_EQ(std::stod(g), std::stod(want[c])) << "row " << row;
      continue;
    }
    EXPECT_EQ(g, want[c]) << "row " << row << " column " << c;
  }
}

class OracleTest : public ::testing::TestWithParam<Kind> {};

TEST_P(OracleTest, MdbtoolsExportsTheGeneratedRows) {
  // Skips the test rather than failing it when mdbtools is missing.
  if (!HaveCommand("mdb-export")) GTEST_SKIP() << "mdbtools not installed";
  const Kind& k = GetParam();
  hvq::testing::TempDir dir;
  GenerateOptions o = OptionsFor(k);
  o.rows = 150;
  std::string path = dir.path() + "o.mdb";
  ASSERT_TRUE(Generate(path, o).ok());
  int st = 0;
  // The path is single-quoted because the command line goes through the shell.
  std::string tables = RunCommand("mdb-tables -1 '" + path + "'", &st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(Lines(tables), (std::vector<std::string>{"T1", "T2"}));
  std::string schema = RunCommand("mdb-schema '" + path + "' 2>&1", &st);
  ASSERT_EQ(st, 0) << schema;
  EXPECT_NE(schema.find("CREATE TABLE [T2]"), std::string::npos) << schema;
  for (uint32_t t = 1; t <= 2; ++t) {
    std::string out = RunCommand(
        "mdb-export -H -d '|' -q '' -b hex -T '%Y-%m-%d %H:%M:%S' '" + path +
            "' T" + std::to_string(t),
        &st);
    ASSERT_EQ(st, 0);
    std::vector<std::string> lines = Lines(out);
    std::vector<std::vector<std::string>> want = OracleRows(o, t);
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      // Splitting on '|' is sound here because generated text draws only on the alphabet and the
      // Chinese list, and binary arrives as hex.
      std::vector<std::string> got = Split(lines[i], '|');
      ASSERT_EQ(got.size(), want[i].size());
      // mdbtools hex-encodes the GUID's text form, and stops binary
      // values at their first zero byte.
      got[10] = FromHex(got[10]);
      for (size_t c : {size_t{11}, size_t{13}}) {
        // When mdbtools returns a shorter non-empty value, the expected hex is cut at its first
        // zero byte. The scan steps by two, so only byte-aligned "00" counts: "ab00cd" becomes
        // "ab", while "a00bcd" keeps its length.
        if (!got[c].empty() && got[c].size() < want[i][c].size()) {
          std::string cut = want[i][c];
          for (size_t k = 0; k + 1 < cut.size(); k += 2) {
            if (cut.compare(k, 2, "00") == 0) {
              cut.resize(k);
              break;
            }
          }
          want[i][c] = cut;
        }
      }
      CompareOracleRow(got, want[i], i);
    }
  }
}

TEST_P(OracleTest, MdbReaderReadsTheGeneratedRows) {
  const std::string script =
      std::string(HVQ_SOURCE_DIR) + "/tools/oracle/mdb_reader_dump.mjs";
  const std::string modules =
      std::string(HVQ_SOURCE_DIR) + "/tools/oracle/node_modules/mdb-reader";
  // Skips the test when node, python3, the dump script or its installed module is missing.
  if (!HaveCommand("node") || !HaveCommand("python3") ||
      !std::filesystem::exists(script) || !std::filesystem::exists(modules)) {
    GTEST_SKIP() << "node, python3 or tools/oracle (npm ci) missing";
  }
  const Kind& k = GetParam();
  hvq::testing::TempDir dir;
  GenerateOptions o = OptionsFor(k);
  o.rows = 150;
  std::string path = dir.path() + "o.mdb";
  ASSERT_TRUE(Generate(path, o).ok());
  // JSON to lines: one row per line, fields split by \x1f.
  const std::string py =
      "import json,sys\n"
      "d=json.load(sys.stdin)\n"
      "for t in sorted(d):\n"
      "  for r in d[t]['rows']:\n"
      "    print(t+'\\x1f'+'\\x1f'.join('' if v is None else v for v in r))\n";
  std::string pyfile = dir.path() + "rows.py";
  hvq::testing::WriteFile(pyfile, py);
  int st = 0;
  std::string out = RunCommand("node '" + script + "' '" + path + "' '" +
                                   k.password + "' | python3 '" + pyfile + "'",
                               &st);
  ASSERT_EQ(st, 0) << out;
  std::map<std::string, std::vector<std::vector<std::string>>> got;
  // The first field names the table; it is removed and the rest of the row is grouped under that
  // name.
  for (const std::string& line : Lines(out)) {
    std::vector<std::string> f = Split(line, '\x1f');
    std::string table = f[0];
    f.erase(f.begin());
    got[table].push_back(f);
  }
  // Exactly two keys means the dump printed rows for T1 and T2 and for no other table.
  ASSERT_EQ(got.size(), 2u);
  for (uint32_t t = 1; t <= 2; ++t) {
    auto& rows = got["T" + std::to_string(t)];
    std::vector<std::vector<std::string>> want = OracleRows(o, t);
    ASSERT_EQ(rows.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      // mdb-reader gives booleans as "1"/"0" through the dump script.
      CompareOracleRow(rows[i], want[i], i);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OracleTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace hvq::jet

// Compaction into a fresh file: the copy holds the same objects and rows
// (as our reader and as mdbtools see them), is sound (indexes, row counts,
// no free pages, rows in key order), is no larger than the source, and a
// second compaction reproduces it byte for byte. Corpus files where
// present; generated files always.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "jet/check/index_check.h"
#include "jet/compact/compact.h"
#include "jet/compact/compact_ids.h"
#include "jet/db/database.h"
#include "jet/db/database_builder.h"
#include "jet/index/index_page.h"
#include "jet/index/index_walk.h"
#include "jet/record/data_page.h"
#include "jet/record/usage_map.h"
#include "jet/testing/core_corpus.h"
#include "jet/testing/damage.h"
#include "jet/testing/generate.h"
#include "platform/testing/temp_dir.h"

namespace hvq::jet {
namespace {

using testing::CorpusDir;
using testing::CorpusFile;
using testing::CorpusFiles;
using testing::HaveCorpus;
using TempFolder = ::hvq::testing::TempDir;  // path() ends with '/'

std::string Slurp(const std::string& path) {
  return ::hvq::testing::ReadFile(path).value_or("");
}

Status CompactTo(const std::string& src, const std::string& dst,
                 const std::string& password, CompactStats* stats,
                 bool encrypt = false, bool strict = false,
                 size_t move_sort_budget = 0, bool second_thread = true) {
  int fd = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Status::FromErrno("create " + dst, errno);
  CompactOptions options;
  options.source_path = src;
  options.password = password;
  options.encrypt = encrypt;
  options.strict = strict;
  options.move_sort_budget = move_sort_budget;
  options.keys_on_second_thread = second_thread;
  Status st = CompactDatabase(options, fd, stats);
  ::close(fd);
  return st;
}

// What a file holds, as sorted text lines: every table's rows (object Ids
// replaced by the object's name, so that renumbered tables compare equal),
// every foreign key's related table by name, the password.
Result<std::vector<std::string>> Contents(const std::string& path,
                                          const std::string& password) {
  OpenOptions options;
  options.password = password;
  HVQ_ASSIGN_OR_RETURN(auto db, Database::Open(path, options));
  std::map<int64_t, std::string> names;
  for (const CatalogEntry& e : db->catalog()) names[e.id] = e.name;
  std::vector<std::string> out = {"password " + db->header().password};
  for (const TableInfo& t : db->Tables(/*include_system=*/true)) {
    HVQ_ASSIGN_OR_RETURN(TableDef def, db->ReadTableDef(t.tdef_page));
    out.push_back("table " + t.name);
    for (const LogicalIndexDef& li : def.logical_indexes) {
      if (!li.is_foreign()) continue;
      auto it = names.find(li.related_table_page);
      out.push_back("fk " + t.name + "." + li.name + " -> " +
                    (it == names.end() ? "?" : it->second));
    }
    std::vector<std::string> rows;
    Status st = db->ScanRows(
        def, [&](const RowLocation&, const std::vector<Value>& values) {
          std::string row = t.name;
          for (size_t i = 0; i < values.size(); ++i) {
            const Value& v = values[i];
            if (v.kind == Value::Kind::kInt && v.i > 0 &&
                IsIdColumn(t.name, def.columns[i].name)) {
              // Ids of no object (left by deleted tables) must stay so.
              auto it = names.find(v.i);
              row += "|" + (it != names.end() ? "@" + it->second
                                              : std::string("@(none)"));
            } else {
              row += "|" + FormatValue(v);
            }
          }
          rows.push_back(row);
          return true;
        });
    std::sort(rows.begin(), rows.end());
    out.insert(out.end(), rows.begin(), rows.end());
    if (!st.ok()) out.push_back("undecodable: " + st.ToString());
  }
  return out;
}

// Soundness of a compacted file; returns what is wrong.
std::vector<std::string> CheckCompacted(const std::string& path,
                                        const std::string& password) {
  std::vector<std::string> wrong;
  OpenOptions options;
  options.password = password;
  auto opened = Database::Open(path, options);
  if (!opened.ok()) return {"open: " + opened.status().ToString()};
  Database& db = **opened;
  PageFile& pf = db.pages();
  const Format& f = pf.format();
  if (std::filesystem::file_size(path) !=
      uint64_t{pf.page_count()} * f.page_size) {
    wrong.push_back("file is not a whole number of pages");
  }
  auto global = ReadGlobalUsage(pf);
  if (!global.ok()) {
    wrong.push_back("global map: " + global.status().ToString());
  } else if (!global->free_pages.empty()) {
    wrong.push_back(std::to_string(global->free_pages.size()) +
                    " free pages, first " +
                    std::to_string(global->free_pages.front()));
  }
  std::vector<uint8_t> page(f.page_size);
  for (uint32_t p = 1; p < pf.page_count(); ++p) {
    if (!pf.ReadPage(p, page).ok()) {
      wrong.push_back("page " + std::to_string(p) + " unreadable");
      continue;
    }
    if (page[0] != static_cast<uint8_t>(PageType::kData)) continue;
    auto dp = ParseDataPage(f, p, page);
    if (!dp.ok()) {
      wrong.push_back(dp.status().ToString());
      continue;
    }
    for (const RowSlot& s : dp->rows) {
      if (s.deleted())
        wrong.push_back("deleted row on page " + std::to_string(p));
    }
  }
  for (const TableInfo& t : db.Tables(true)) {
    auto def = db.ReadTableDef(t.tdef_page);
    if (!def.ok()) {
      wrong.push_back(t.name + ": " + def.status().ToString());
      continue;
    }
    std::vector<RowPointer> scanned;
    Status st = db.ScanRawRows(*def, [&](const RowLocation& loc, Bytes) {
      scanned.push_back({loc.page, loc.row});
      return true;
    });
    if (!st.ok()) wrong.push_back(t.name + ": " + st.ToString());
    if (def->row_count != scanned.size()) {
      wrong.push_back(t.name + ": row count " + std::to_string(def->row_count) +
                      " for " + std::to_string(scanned.size()) + " rows");
    }
    std::vector<IndexProblem> problems;
    st = CheckTableIndexes(db, *def, &problems);
    if (!st.ok()) wrong.push_back(t.name + ": " + st.ToString());
    for (const IndexProblem& p : problems) {
      wrong.push_back(t.name + ": index: " + p.what);
    }
    // Rows lie in primary-key order.
    for (const LogicalIndexDef& li : def->logical_indexes) {
      if (!li.is_primary()) continue;
      std::vector<RowPointer> walked;
      st = WalkIndex(
          PageSourceFor(pf), def->real_indexes[li.real_index].first_page,
          [&](const IndexWalkEntry& w) {
            walked.push_back({w.entry->data_page, w.entry->data_row});
            return Status::Ok();
          });
      if (!st.ok() || walked != scanned) {
        wrong.push_back(t.name + ": rows not in primary-key order");
      }
    }
  }
  return wrong;
}

// The first line where two contents differ (for failure messages).
std::string FirstDifference(const std::vector<std::string>& a,
                            const std::vector<std::string>& b) {
  auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return "source: " + (ia == a.end() ? "(end)" : ia->substr(0, 200)) +
         "\ncopy:   " + (ib == b.end() ? "(end)" : ib->substr(0, 200));
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size() && i < 10; ++i) out += lines[i] + "\n";
  return out;
}

// Output of a command (stdout), or nullopt when it fails.
std::optional<std::string> RunCommand(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0) return std::nullopt;
  return out;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool HaveMdbTools() { return RunCommand("command -v mdb-export").has_value(); }

TEST(CompactDatabase, EveryCorpusFileCompactsFaithfully) {
  if (!HaveCorpus()) {
    GTEST_SKIP() << "corpus not found at " << CorpusDir()
                 << " (set HVQ_CORPUS_DIR)";
  }
  const bool mdbtools = HaveMdbTools();
  uint64_t source_bytes = 0, output_bytes = 0;
  int files = 0, mdb_compared = 0;
  CompactStats sum;
  std::vector<std::pair<int64_t, std::string>> reductions;
  for (const CorpusFile& cf : CorpusFiles()) {
    SCOPED_TRACE(cf.full_path);
    TempFolder tmp;
    const std::string out1 = tmp.path() + "one.mdb";
    const std::string out2 = tmp.path() + "two.mdb";
    CompactStats stats;
    Status st = CompactTo(cf.full_path, out1, cf.password, &stats);
    ASSERT_TRUE(st.ok()) << st.ToString();
    const auto src_size = std::filesystem::file_size(cf.full_path);
    const auto out_size = std::filesystem::file_size(out1);
    EXPECT_LE(out_size, src_size);
    source_bytes += src_size;
    output_bytes += out_size;
    reductions.emplace_back(static_cast<int64_t>(src_size - out_size),
                            cf.path + ": " + std::to_string(src_size) + " -> " +
                                std::to_string(out_size));
    sum.tables_renumbered += stats.tables_renumbered;
    sum.tables_in_key_order += stats.tables_in_key_order;
    sum.overflow_rows_resolved += stats.overflow_rows_resolved;
    sum.indexes_carried += stats.indexes_carried;
    sum.ids_rewritten += stats.ids_rewritten;
    sum.long_values_rewritten += stats.long_values_rewritten;

    auto before = Contents(cf.full_path, cf.password);
    auto after = Contents(out1, cf.password);
    ASSERT_TRUE(before.ok()) << before.status().ToString();
    ASSERT_TRUE(after.ok()) << after.status().ToString();
    // (Booleans: a failure must not print whole tables.)
    EXPECT_TRUE(*before == *after) << FirstDifference(*before, *after);
    const std::vector<std::string> wrong = CheckCompacted(out1, cf.password);
    EXPECT_TRUE(wrong.empty()) << Join(wrong);
    if (!cf.password.empty()) {
      OpenOptions bad;
      bad.password = cf.password + "x";
      EXPECT_EQ(Database::Open(out1, bad).status().code(),
                StatusCode::kPermissionDenied);
    }

    // A second compaction has nothing left to do.
    CompactStats again;
    st = CompactTo(out1, out2, cf.password, &again);
    ASSERT_TRUE(st.ok()) << st.ToString();
    EXPECT_TRUE(Slurp(out1) == Slurp(out2))
        << "a second compaction changed the file";
    EXPECT_EQ(again.row_counts_corrected, 0u);
    EXPECT_EQ(again.autonumber_seeds_reset, 0u);
    EXPECT_EQ(again.overflow_rows_resolved, 0u);
    EXPECT_EQ(again.tables_renumbered, 0u);
    EXPECT_EQ(again.ids_rewritten, 0u);

    // mdbtools sees the same user tables and rows.
    if (mdbtools && cf.password.empty()) {
      auto tables = RunCommand("mdb-tables -1 " + Quote(cf.full_path));
      if (tables.has_value()) {
        std::istringstream names(*tables);
        std::string name;
        while (std::getline(names, name)) {
          if (name.empty()) continue;
          auto a = RunCommand("mdb-export " + Quote(cf.full_path) + " " +
                              Quote(name));
          if (!a.has_value()) continue;
          auto b = RunCommand("mdb-export " + Quote(out1) + " " + Quote(name));
          ASSERT_TRUE(b.has_value()) << "mdb-export failed on " << name;
          // Rows now follow the primary key: compare them as multisets.
          EXPECT_TRUE(SortedLines(*a) == SortedLines(*b))
              << "mdb-export differs on table " << name;
          ++mdb_compared;
        }
      }
    }
    ++files;
  }
  EXPECT_GT(files, 100);
  // Most files keep free pages or tables defined above them: the corpus
  // loses more than half its bytes.
  EXPECT_LT(output_bytes * 2, source_bytes);
  EXPECT_GT(sum.tables_renumbered, 100u);
  EXPECT_GT(sum.ids_rewritten, 100u);
  EXPECT_GT(sum.tables_in_key_order, 100u);
  EXPECT_GT(sum.overflow_rows_resolved, 5u);
  EXPECT_GT(sum.long_values_rewritten, 100u);
  // Files in collations we do not encode carry their text keys.
  EXPECT_GT(sum.indexes_carried, 0u);
  if (mdbtools) {
    EXPECT_GT(mdb_compared, 100);
  }
  std::sort(reductions.rbegin(), reductions.rend());
  std::printf(
      "compacted %d files: %llu -> %llu bytes; %d tables compared "
      "with mdb-export; largest reductions:\n",
      files, static_cast<unsigned long long>(source_bytes),
      static_cast<unsigned long long>(output_bytes), mdb_compared);
  for (size_t i = 0; i < reductions.size() && i < 5; ++i) {
    std::printf("  %s\n", reductions[i].second.c_str());
  }
}

// The key bytes of every index of every table, for the live rows only:
// table name -> by real index, the sorted keys. Indexes keyed on object
// Ids are left empty (those Ids change with the tables' pages).
using KeysByIndex = std::vector<std::vector<std::vector<uint8_t>>>;
Status CollectLiveKeys(const std::string& path, const std::string& password,
                       std::map<std::string, KeysByIndex>* out) {
  OpenOptions options;
  options.password = password;
  HVQ_ASSIGN_OR_RETURN(std::unique_ptr<Database> db,
                       Database::Open(path, options));
  for (const TableInfo& t : db->Tables(/*include_system=*/true)) {
    HVQ_ASSIGN_OR_RETURN(TableDef def, db->ReadTableDef(t.tdef_page));
    std::vector<uint32_t> live;
    HVQ_RETURN_IF_ERROR(
        db->ScanRawRows(def, [&](const RowLocation& loc, Bytes) {
          live.push_back(RowPointer{loc.page, loc.row}.ToU32());
          return true;
        }));
    std::sort(live.begin(), live.end());
    const std::vector<size_t> id_positions =
        IdRemapper::IdColumnPositions(t.name, def);
    auto& by_index = (*out)[t.name];
    for (const RealIndexDef& index : def.real_indexes) {
      std::vector<std::vector<uint8_t>>& keys = by_index.emplace_back();
      bool holds_ids = false;
      for (const IndexColumn& ic : index.columns) {
        for (size_t pos : id_positions) {
          holds_ids = holds_ids || def.columns[pos].number == ic.column_number;
        }
      }
      if (holds_ids) continue;
      HVQ_RETURN_IF_ERROR(WalkIndex(
          PageSourceFor(db->pages()), index.first_page,
          [&](const IndexWalkEntry& w) {
            const uint32_t at =
                RowPointer{w.entry->data_page, w.entry->data_row}.ToU32();
            if (std::binary_search(live.begin(), live.end(), at)) {
              keys.push_back(w.entry->key);
            }
            return Status::Ok();
          }));
      // (An explicit order: GCC 12 at -O3 misjudges vector's <=> here.)
      std::sort(
          keys.begin(), keys.end(),
          [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(),
                                                b.end());
          });
    }
  }
  return Status::Ok();
}

// The copy's indexes hold the key bytes the source holds for its live
// rows, index by index (as a multiset: the row pointers change), in every
// corpus file, Jet 3 and Jet 4.
TEST(CompactDatabase, CopiesHoldTheSourcesKeyBytes) {
  if (!HaveCorpus()) GTEST_SKIP() << "corpus not found at " << CorpusDir();
  std::map<JetVersion, size_t> indexes, keys;
  uint64_t kept = 0;
  for (const CorpusFile& cf : CorpusFiles()) {
    SCOPED_TRACE(cf.full_path);
    TempFolder tmp;
    const std::string out = tmp.path() + "out.mdb";
    CompactStats stats;
    Status st = CompactTo(cf.full_path, out, cf.password, &stats);
    ASSERT_TRUE(st.ok()) << st.ToString();
    EXPECT_EQ(stats.keys_regenerated, 0u);
    kept += stats.indexes_kept;
    std::map<std::string, KeysByIndex> before, after;
    st = CollectLiveKeys(cf.full_path, cf.password, &before);
    ASSERT_TRUE(st.ok()) << st.ToString();
    st = CollectLiveKeys(out, cf.password, &after);
    ASSERT_TRUE(st.ok()) << st.ToString();
    ASSERT_EQ(before.size(), after.size());
    for (const auto& [table, source_indexes] : before) {
      auto copy = after.find(table);
      ASSERT_NE(copy, after.end()) << table;
      ASSERT_EQ(copy->second.size(), source_indexes.size()) << table;
      for (size_t k = 0; k < source_indexes.size(); ++k) {
        EXPECT_TRUE(copy->second[k] == source_indexes[k])
            << table << " index " << k << ": " << source_indexes[k].size()
            << " source keys, " << copy->second[k].size() << " in the copy";
        if (!source_indexes[k].empty()) ++indexes[cf.version];
        keys[cf.version] += source_indexes[k].size();
      }
    }
  }
  std::printf(
      "key bytes equal: Jet 3 %zu indexes (%zu keys), Jet 4 %zu indexes (%zu "
      "keys); %llu indexes kept the source's keys\n",
      indexes[JetVersion::kJet3], keys[JetVersion::kJet3],
      indexes[JetVersion::kJet4], keys[JetVersion::kJet4],
      static_cast<unsigned long long>(kept));
  EXPECT_GT(indexes[JetVersion::kJet3], 50u);
  EXPECT_GT(indexes[JetVersion::kJet4], 500u);
}

// A stored key that no longer matches its row (a flipped byte that keeps
// the entries in order) is damage the kept index repairs: that row's key
// is regenerated, the other keys are the source's.
// The keys of the one index of `table` in the file at `path`, in order.
std::vector<std::vector<uint8_t>> IndexKeys(const std::string& path,
                                            const std::string& table) {
  std::vector<std::vector<uint8_t>> keys;
  auto db = Database::Open(path, {});
  EXPECT_TRUE(db.ok()) << db.status().ToString();
  if (!db.ok()) return keys;
  auto def = (*db)->ReadTableDef(table);
  EXPECT_TRUE(def.ok()) << def.status().ToString();
  if (!def.ok()) return keys;
  Status st =
      WalkIndex(PageSourceFor((*db)->pages()), def->real_indexes[0].first_page,
                [&](const IndexWalkEntry& w) -> Status {
                  keys.push_back(w.entry->key);
                  return Status::Ok();
                });
  EXPECT_TRUE(st.ok()) << st.ToString();
  return keys;
}

// A stored key of a sound index changed so that the entries stay in
// order. Keys holding no text have one encoding: they are regenerated,
// and the copy holds the key of the row's value. A text key is taken as
// stored, since its collation is the writing engine's: the copy keeps the
// changed bytes (and `check` reports the disagreement it carries, as it
// does on the source).
TEST(CompactDatabase, NumberKeysAreRegeneratedTextKeysTakenAsStored) {
  struct Case {
    const char* name;
    ColumnType type;
    size_t entry;      // which stored key to change, in key order
    size_t byte;       // which byte of it: one more than the previous key's
    bool regenerated;  // else kept as stored
  };
  const Case cases[] = {
      // K = 100 becomes K = 101: still between 90 and 110.
      {"long", ColumnType::kLong, 10, 4, true},
      // The first letter of "cherry" becomes one after the "a" of the
      // apples before it: still before "cherryz".
      {"text", ColumnType::kText, 13, 1, false},
  };
  const char* const kFruit[] = {"apple", "cherry", "melon", "plum"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    const std::string source = tmp.path() + "source.mdb";
    {
      auto b = DatabaseBuilder::Create(source, {});
      ASSERT_TRUE(b.ok());
      TableSpec spec{"Steps",
                     {{"K", c.type}, {"Note", ColumnType::kText}},
                     {{"ByK", {"K"}, false, false}}};
      auto t = (*b)->AddTable(spec);
      ASSERT_TRUE(t.ok());
      for (int i = 0; i < 50; ++i) {
        const Value k = c.type == ColumnType::kLong
                            ? Value::Int(i * 10)
                            : Value::Text(std::string(kFruit[i % 4]) +
                                          std::string(i / 4, 'z'));
        const Value v[] = {k, Value::Text("step " + std::to_string(i))};
        ASSERT_TRUE((*b)->InsertRow(*t, v).ok());
      }
      ASSERT_TRUE((*b)->Finish().ok());
    }
    std::vector<std::vector<uint8_t>> before = IndexKeys(source, "Steps");
    ASSERT_EQ(before.size(), 50u);
    const std::vector<uint8_t> key = before[c.entry];
    const uint8_t to = before[c.entry - 1][c.byte] + 1;
    ASSERT_LT(to, key[c.byte]);
    ASSERT_EQ(std::count(before.begin(), before.end(), key), 1);
    size_t at = 0;
    {
      auto db = Database::Open(source, {});
      ASSERT_TRUE(db.ok());
      auto def = (*db)->ReadTableDef("Steps");
      ASSERT_TRUE(def.ok());
      const Format& f = (*db)->format();
      Status st = WalkIndex(
          PageSourceFor((*db)->pages()), def->real_indexes[0].first_page,
          [&](const IndexWalkEntry& w) -> Status {
            if (w.entry->key != key) return Status::Ok();
            std::vector<uint8_t> page;
            HVQ_RETURN_IF_ERROR(
                PageSourceFor((*db)->pages()).read(w.leaf_page, &page));
            HVQ_ASSIGN_OR_RETURN(IndexPage leaf,
                                 ParseIndexPage(f, page, w.leaf_page));
            if (c.byte < leaf.prefix_length) {
              return Status::InvalidArgument("byte in the page's prefix");
            }
            at = size_t{w.leaf_page} * f.page_size + w.offset + c.byte -
                 leaf.prefix_length;
            return Status::Ok();
          });
      ASSERT_TRUE(st.ok()) << st.ToString();
      ASSERT_NE(at, 0u);
    }
    std::string bytes = Slurp(source);
    ASSERT_EQ(static_cast<uint8_t>(bytes[at]), key[c.byte]);
    bytes[at] = static_cast<char>(to);
    std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes;
    std::vector<uint8_t> changed = key;
    changed[c.byte] = to;
    const std::vector<std::vector<uint8_t>> stored = IndexKeys(source, "Steps");
    ASSERT_EQ(std::count(stored.begin(), stored.end(), changed), 1);

    const std::string out = tmp.path() + "out.mdb";
    CompactStats stats;
    Status st = CompactTo(source, out, "", &stats);
    ASSERT_TRUE(st.ok()) << st.ToString();
    EXPECT_EQ(stats.indexes_kept, c.regenerated ? 0u : 1u);
    EXPECT_EQ(stats.keys_regenerated, 0u);
    const std::vector<std::vector<uint8_t>> copied = IndexKeys(out, "Steps");
    EXPECT_EQ(copied, c.regenerated ? before : stored);
    const std::vector<std::string> wrong = CheckCompacted(out, "");
    if (c.regenerated) {
      EXPECT_TRUE(wrong.empty()) << Join(wrong);
    } else {
      ASSERT_EQ(wrong.size(), 1u) << Join(wrong);
      EXPECT_NE(wrong[0].find("differs"), std::string::npos) << wrong[0];
    }
  }
}

TEST(CompactDatabase, RefusesWhatItCannotCopy) {
  if (!HaveCorpus()) GTEST_SKIP() << "corpus not found at " << CorpusDir();
  TempFolder tmp;
  const std::string junk = tmp.path() + "junk.mdb";
  std::ofstream(junk) << std::string(8192, 'j');
  const std::string out = tmp.path() + "out.mdb";
  struct Case {
    const char* name;
    std::string source;
    std::string password;
    StatusCode code;
  };
  const std::string protected_file = CorpusDir() + "/ucanaccess/password.mdb";
  const Case cases[] = {
      {"missing", tmp.path() + "none.mdb", "", StatusCode::kNotFound},
      {"not a database", junk, "", StatusCode::kCorruption},
      {"wrong password", protected_file, "nope", StatusCode::kPermissionDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = CompactTo(c.source, out, c.password, nullptr);
    EXPECT_EQ(st.code(), c.code) << st.ToString();
    EXPECT_FALSE(st.message().empty());
  }
}

// Where in a real file a structure sits, found through the reader.
struct Landmarks {
  uint32_t page_size = 0;
  uint32_t user_data_page = 0;  // a data page of a user table with rows
  uint32_t index_root = 0;      // root page of an index of that table
  uint32_t user_tdef = 0;
};

Landmarks FindLandmarks(const std::string& path) {
  Landmarks l;
  auto db = Database::Open(path, {});
  if (!db.ok()) return l;
  l.page_size = (*db)->format().page_size;
  for (const TableInfo& t : (*db)->Tables(false)) {
    auto def = (*db)->ReadTableDef(t.tdef_page);
    if (!def.ok()) continue;
    (*db)->ScanRawRows(*def, [&](const RowLocation& loc, Bytes) {
      l.user_data_page = loc.page;
      return false;
    });
    if (l.user_data_page == 0) continue;
    l.user_tdef = t.tdef_page;
    for (const RealIndexDef& r : def->real_indexes) {
      if (r.first_page != 0) l.index_root = r.first_page;
    }
    if (l.index_root != 0) break;
  }
  return l;
}

// Damaged copies of a real file. Damage to rows, definitions or the catalog
// is refused with a clean error (never a crash, never a silent success
// that drops data); damage to an index whose keys can be regenerated is
// repaired: the copy holds every row and sound indexes.
// Strict, data damage is refused; by default it is salvaged into a sound
// copy that records its losses. Header and catalog-definition damage is
// refused either way; index damage is repaired either way.
TEST(CompactDatabase, RefusesDamagedDataAndRepairsDamagedIndexes) {
  if (!HaveCorpus()) GTEST_SKIP() << "corpus not found at " << CorpusDir();
  const std::string source = CorpusDir() + "/mdb-reader/V2003_no-password.mdb";
  const Landmarks l = FindLandmarks(source);
  ASSERT_NE(l.user_data_page, 0u);
  ASSERT_NE(l.index_root, 0u);
  const std::string original = Slurp(source);
  auto expected = Contents(source, "");
  ASSERT_TRUE(expected.ok());
  struct Case {
    const char* name;
    size_t offset;  // absolute file offset to overwrite
    std::string bytes;
    size_t truncate_to;  // non-zero: cut the file here instead
    bool repaired;
    bool salvaged;  // by default: a sound copy with losses recorded
  };
  const Format& f = FormatFor(JetVersion::kJet4);
  const size_t data = size_t{l.user_data_page} * l.page_size;
  const size_t index = size_t{l.index_root} * l.page_size;
  const size_t tdef = size_t{l.user_tdef} * l.page_size;
  const Case cases[] = {
      {"truncated inside the tables", 0, "", data + 100, false, true},
      {"header version byte", kHeaderVersionOffset, "\x07", 0, false, false},
      {"catalog definition page type", size_t{kCatalogTdefPage} * l.page_size,
       "\x01", 0, false, false},
      {"row count of a data page", data + f.data_row_count_offset, "\xFF\x00",
       0, false, true},
      {"row offset past the page", data + f.data_row_table_offset, "\xFF\x1F",
       0, false, true},
      {"table definition chain past the file", tdef + f.tdef_next_page_offset,
       "\xFF\xFF\xFF\x00", 0, false, true},
      {"index root page type", index, "\x01", 0, true, false},
      {"index page pointer past the file", index + f.index_next_offset,
       "\xFF\xFF\xFF\x00", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    const std::string damaged = tmp.path() + "damaged.mdb";
    std::string bytes = original;
    if (c.truncate_to != 0) {
      bytes.resize(c.truncate_to);
    } else {
      bytes.replace(c.offset, c.bytes.size(), c.bytes);
    }
    std::ofstream(damaged, std::ios::binary) << bytes;
    const std::string out = tmp.path() + "out.mdb";
    CompactStats stats;
    Status st = CompactTo(damaged, out, "", &stats);
    if (c.salvaged) {
      ASSERT_TRUE(st.ok()) << st.ToString();
      EXPECT_GT(stats.losses, 0u);
      EXPECT_EQ(stats.losses, stats.lost.size());
      const std::vector<std::string> wrong = CheckCompacted(out, "");
      EXPECT_TRUE(wrong.empty()) << Join(wrong);
      st = CompactTo(damaged, out, "", nullptr, false, /*strict=*/true);
    }
    if (c.repaired) {
      ASSERT_TRUE(st.ok()) << st.ToString();
      auto got = Contents(out, "");
      ASSERT_TRUE(got.ok()) << got.status().ToString();
      EXPECT_TRUE(*got == *expected);
      const std::vector<std::string> wrong = CheckCompacted(out, "");
      EXPECT_TRUE(wrong.empty()) << Join(wrong);
    } else {
      EXPECT_FALSE(st.ok());
      EXPECT_TRUE(st.code() == StatusCode::kCorruption ||
                  st.code() == StatusCode::kNotSupported)
          << st.ToString();
    }
  }
}

// Bytes flipped anywhere in a real file: the compaction either refuses
// with a clean error or writes a sound copy (whatever the damage did to
// the values, the copy's structure is built afresh). Never a crash.
// Per table, the index entries of the file at `path` whose stored key
// differs from the key of their row's values.
std::map<std::string, int> TextKeyDisagreements(const std::string& path) {
  std::map<std::string, int> out;
  auto db = Database::Open(path, {});
  if (!db.ok()) return out;
  for (const TableInfo& t : (*db)->Tables(true)) {
    auto def = (*db)->ReadTableDef(t.tdef_page);
    if (!def.ok()) continue;
    std::vector<IndexProblem> problems;
    if (!CheckTableIndexes(**db, *def, &problems).ok()) continue;
    for (const IndexProblem& p : problems) {
      if (p.what.find("entry key differs") != std::string::npos) {
        ++out[t.name];
      }
    }
  }
  return out;
}

TEST(CompactDatabase, FlippedBytesGiveACleanErrorOrASoundCopy) {
  if (!HaveCorpus()) GTEST_SKIP() << "corpus not found at " << CorpusDir();
  const std::string source = CorpusDir() + "/mdb-reader/V2003_no-password.mdb";
  const std::string original = Slurp(source);
  const size_t page_size = 4096;
  ASSERT_EQ(original.size() % page_size, 0u);
  TempFolder tmp;
  const std::string damaged = tmp.path() + "damaged.mdb";
  const std::string out = tmp.path() + "out.mdb";
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int copies = 0, refusals = 0;
  for (int i = 0; i < 300; ++i) {
    std::string bytes = original;
    // Past the header page (its damage is the reader's concern).
    const size_t at = page_size + next() % (bytes.size() - page_size);
    bytes[at] = static_cast<char>(bytes[at] ^ (1 + next() % 255));
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes;
    Status st = CompactTo(damaged, out, "", nullptr);
    if (!st.ok()) {
      EXPECT_TRUE(st.code() == StatusCode::kCorruption ||
                  st.code() == StatusCode::kNotSupported)
          << "byte " << at << ": " << st.ToString();
      ++refusals;
      continue;
    }
    ++copies;
    // A text key that disagrees with its row is carried as the source
    // stores it (see compact.h): the copy may show the disagreements the
    // damaged source shows, table by table, and nothing else.
    std::map<std::string, int> carried = TextKeyDisagreements(damaged);
    std::vector<std::string> wrong;
    for (const std::string& w : CheckCompacted(out, "")) {
      const std::string table = w.substr(0, w.find(':'));
      if (w.find(": entry key differs") != std::string::npos &&
          carried[table] > 0) {
        --carried[table];
        continue;
      }
      wrong.push_back(w);
    }
    EXPECT_TRUE(wrong.empty()) << "byte " << at << ":\n" << Join(wrong);
  }
  std::printf("300 flipped bytes: %d sound copies, %d clean refusals\n", copies,
              refusals);
  // Most bytes of a file are slack or values; some are structure.
  EXPECT_GT(copies, 0);
  EXPECT_GT(refusals, 0);
}

// Compacts `path` with the row moves and the source's entries held in
// memory, then with a sort budget so small that both spill to disk in many
// runs: the outcome must be the same, the copy byte for byte or the same
// refusal. The in-memory run's figures, for a copy.
std::optional<CompactStats> ExpectSpilledCopySame(const std::string& path,
                                                  const std::string& password,
                                                  const std::string& dir) {
  SCOPED_TRACE(path);
  const std::string in_memory = dir + "in-memory.mdb";
  const std::string spilled = dir + "spilled.mdb";
  CompactStats a, b;
  const Status st_a = CompactTo(path, in_memory, password, &a);
  const Status st_b =
      CompactTo(path, spilled, password, &b, false, false, 1024);
  EXPECT_EQ(st_a.ToString(), st_b.ToString());
  if (!st_a.ok() || !st_b.ok()) return std::nullopt;
  EXPECT_TRUE(Slurp(in_memory) == Slurp(spilled)) << "the copies differ";
  EXPECT_EQ(a.indexes_kept, b.indexes_kept);
  EXPECT_EQ(a.indexes_carried, b.indexes_carried);
  EXPECT_EQ(a.keys_regenerated, b.keys_regenerated);
  return a;
}

// The leaf pages of every index keyed on a text column, over all tables.
std::vector<uint32_t> TextIndexLeaves(const std::string& path) {
  std::vector<uint32_t> leaves;
  auto db = Database::Open(path, {});
  if (!db.ok()) return leaves;
  for (const TableInfo& t : (*db)->Tables(true)) {
    auto def = (*db)->ReadTableDef(t.tdef_page);
    if (!def.ok()) continue;
    for (const RealIndexDef& r : def->real_indexes) {
      bool text = false;
      for (const IndexColumn& c : r.columns) {
        for (const ColumnDef& d : def->columns) {
          text = text || (d.number == c.column_number && d.is_text());
        }
      }
      if (!text || r.first_page == 0) continue;
      Status st =
          WalkIndex(PageSourceFor((*db)->pages()), r.first_page,
                    [&](const IndexWalkEntry& w) {
                      if (leaves.empty() || leaves.back() != w.leaf_page) {
                        leaves.push_back(w.leaf_page);
                      }
                      return Status::Ok();
                    });
      if (!st.ok()) return {};
    }
  }
  return leaves;
}

// Spilled row moves and source entries give the copy the in-memory ones
// give: a generated table whose text index is kept (rows written in key
// order, some deleted), a real file whose text indexes are carried (a
// collation we do not encode, Ids rewritten in the catalog's keys), both
// with bytes of those indexes' leaf pages flipped (entries out of order,
// naming deleted, repeated or missing rows, damaged keys), and every
// corpus file.
TEST(CompactDatabase, SpilledRowMovesGiveTheSameCopy) {
  TempFolder tmp;
  const std::string generated = tmp.path() + "generated.mdb";
  GenerateOptions g;
  g.rows = 3000;
  g.indexes = 6;  // the last is on Name, a text column
  g.value_size = 30;
  g.deleted = 0.2;
  g.seed = 23;
  ASSERT_TRUE(Generate(generated, g).ok());
  struct Case {
    const char* name;
    std::string path;
    bool carried;  // else kept
  };
  std::vector<Case> cases = {{"kept", generated, false}};
  if (HaveCorpus()) {
    cases.push_back(
        {"carried", CorpusDir() + "/Kros.Utils.MsAccess/MsAccessBulkInsert.mdb",
         true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = ExpectSpilledCopySame(c.path, "", tmp.path());
    ASSERT_TRUE(whole.has_value());
    EXPECT_GT(c.carried ? whole->indexes_carried : whole->indexes_kept, 0u);
    const std::vector<uint32_t> leaves = TextIndexLeaves(c.path);
    ASSERT_GT(leaves.size(), 3u);
    const std::string original = Slurp(c.path);
    const size_t page_size = 4096;
    const std::string damaged = tmp.path() + "damaged.mdb";
    uint64_t state = 0x2545F4914F6CDD1Dull;
    auto next = [&]() {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    int copies = 0, refusals = 0;
    uint32_t kept = 0, carried = 0;
    uint64_t regenerated = 0;
    for (int i = 0; i < 24; ++i) {
      std::string bytes = original;
      for (int flip = 0; flip < 4; ++flip) {
        const size_t at = size_t{leaves[next() % leaves.size()]} * page_size +
                          next() % page_size;
        bytes[at] = static_cast<char>(bytes[at] ^ (1 + next() % 255));
      }
      std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes;
      const auto stats = ExpectSpilledCopySame(damaged, "", tmp.path());
      if (!stats.has_value()) {
        ++refusals;
        continue;
      }
      ++copies;
      kept += stats->indexes_kept;
      carried += stats->indexes_carried;
      regenerated += stats->keys_regenerated;
    }
    std::printf(
        "%s, 24 damaged copies: %d copies (%u indexes kept, %llu keys "
        "regenerated, %u carried), %d refusals\n",
        c.name, copies, kept, static_cast<unsigned long long>(regenerated),
        carried, refusals);
    if (!c.carried) {
      // Some damage leaves the index unsound (every key regenerated), some
      // leaves it sound with rows whose entries are gone.
      EXPECT_GT(kept, 0u);
      EXPECT_LT(kept, static_cast<uint32_t>(copies));
      EXPECT_GT(regenerated, 0u);
    }
  }

  if (!HaveCorpus()) GTEST_SKIP() << "corpus not found at " << CorpusDir();
  uint32_t corpus_kept = 0, corpus_carried = 0;
  for (const CorpusFile& cf : CorpusFiles()) {
    const auto stats =
        ExpectSpilledCopySame(cf.full_path, cf.password, tmp.path());
    ASSERT_TRUE(stats.has_value()) << cf.path;
    corpus_kept += stats->indexes_kept;
    corpus_carried += stats->indexes_carried;
  }
  EXPECT_GT(corpus_kept, 0u);
  EXPECT_GT(corpus_carried, 0u);
}

// An entry of a text index naming a live row: where the walk met it, the
// file offset of its row pointer and the row it names (ToU32()).
struct ListedEntry {
  uint32_t leaf_page = 0;
  uint32_t offset = 0;
  size_t pointer_at = 0;
  uint32_t from = 0;
  bool inner = false;  // neither first nor last on its page
  std::vector<uint8_t> key;
};

// The entries naming live rows, in walk order, of the first index of table
// `table` keyed on a text column.
std::vector<ListedEntry> TextIndexEntries(const std::string& path,
                                          const std::string& table) {
  std::vector<ListedEntry> out;
  auto db = Database::Open(path, {});
  if (!db.ok()) return out;
  auto def = (*db)->ReadTableDef(table);
  if (!def.ok()) return out;
  std::set<uint32_t> live;
  (*db)->ScanRawRows(*def, [&](const RowLocation& loc, Bytes) {
    live.insert(loc.slot().ToU32());
    return true;
  });
  const Format& f = (*db)->format();
  for (const RealIndexDef& r : def->real_indexes) {
    bool text = false;
    for (const IndexColumn& c : r.columns) {
      for (const ColumnDef& d : def->columns) {
        text = text || (d.number == c.column_number && d.is_text());
      }
    }
    if (!text || r.first_page == 0) continue;
    Status st = WalkIndex(
        PageSourceFor((*db)->pages()), r.first_page,
        [&](const IndexWalkEntry& w) -> Status {
          const uint32_t from =
              RowPointer{w.entry->data_page, w.entry->data_row}.ToU32();
          if (!live.count(from)) return Status::Ok();
          std::vector<uint8_t> page;
          HVQ_RETURN_IF_ERROR(
              PageSourceFor((*db)->pages()).read(w.leaf_page, &page));
          HVQ_ASSIGN_OR_RETURN(IndexPage leaf,
                               ParseIndexPage(f, page, w.leaf_page));
          // The page's first entry is stored whole, the others without
          // the shared prefix.
          const bool first =
              !leaf.entry_offsets.empty() && leaf.entry_offsets[0] == w.offset;
          const size_t at =
              w.offset + w.entry->key.size() - (first ? 0 : leaf.prefix_length);
          const bool last = leaf.entry_offsets.back() == w.offset;
          out.push_back({w.leaf_page, w.offset,
                         size_t{w.leaf_page} * f.page_size + at, from,
                         !first && !last, w.entry->key});
          return Status::Ok();
        });
    if (!st.ok()) return {};
    return out;
  }
  return out;
}

// A source index naming a row twice. Kept keys take the row's first entry
// in walk order (the repeat is dropped and the row it displaced gets a
// regenerated key, so the copy is the undamaged file's); carried keys are
// refused at the repeat the walk meets first, even when a later repeat
// names a row stored earlier. The same with the row moves spilled.
TEST(CompactDatabase, SourceIndexesNamingARowTwice) {
  TempFolder tmp;
  const std::string generated = tmp.path() + "generated.mdb";
  GenerateOptions g;
  g.rows = 2000;
  g.indexes = 6;  // the last is on Name, a text column
  g.deleted = 0.1;
  g.seed = 31;
  ASSERT_TRUE(Generate(generated, g).ok());
  struct Case {
    const char* name;
    std::string path;
    std::string table;
    bool carried;  // else kept
  };
  std::vector<Case> cases = {{"kept", generated, "T1", false}};
  if (HaveCorpus()) {
    cases.push_back(
        {"carried", CorpusDir() + "/Kros.Utils.MsAccess/MsAccessBulkInsert.mdb",
         "MSysObjects", true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ListedEntry> e = TextIndexEntries(c.path, c.table);
    ASSERT_GE(e.size(), 8u);
    const std::string original = Slurp(c.path);
    for (const ListedEntry& x : e) {
      const RowPointer p = RowPointer::FromU32(x.from);
      ASSERT_EQ(LoadU24Be(reinterpret_cast<const uint8_t*>(original.data()) +
                          x.pointer_at),
                p.page);
      ASSERT_EQ(static_cast<uint8_t>(original[x.pointer_at + 3]), p.row);
    }
    // Entries a < b < d < e in walk order: b takes a's row, e takes d's,
    // where d's row is stored before a's. (b and e lie inside their pages:
    // the last entry of a page is repeated in its parent; their keys
    // differ from their neighbours', so the entries stay in order.)
    auto usable = [&e](size_t i) {
      return i + 2 < e.size() && e[i + 1].inner && e[i + 1].key != e[i].key &&
             e[i + 1].key != e[i + 2].key;
    };
    size_t a = 0, d = 0;
    for (size_t i = 0; i + 3 < e.size() && d == 0; ++i) {
      if (!usable(i)) continue;
      for (size_t j = i + 2; j + 1 < e.size(); ++j) {
        if (e[j].from < e[i].from && usable(j)) {
          a = i;
          d = j;
          break;
        }
      }
    }
    ASSERT_NE(d, 0u) << "rows listed in storage order";
    std::string bytes = original;
    bytes.replace(e[a + 1].pointer_at, 4, original, e[a].pointer_at, 4);
    bytes.replace(e[d + 1].pointer_at, 4, original, e[d].pointer_at, 4);
    const std::string damaged = tmp.path() + "damaged.mdb";
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes;
    const std::string sound_copy = tmp.path() + "sound.mdb";
    ASSERT_TRUE(CompactTo(c.path, sound_copy, "", nullptr).ok());
    for (size_t budget : {size_t{0}, size_t{1024}}) {
      SCOPED_TRACE(budget);
      const std::string out = tmp.path() + "out.mdb";
      CompactStats stats;
      Status st = CompactTo(damaged, out, "", &stats, false, false, budget);
      if (c.carried) {
        char where[64];
        std::snprintf(where, sizeof where, "(page %u, offset 0x%x)",
                      e[a + 1].leaf_page, e[a + 1].offset);
        EXPECT_EQ(st.code(), StatusCode::kCorruption) << st.ToString();
        EXPECT_NE(st.ToString().find("lists a row twice " + std::string(where)),
                  std::string::npos)
            << st.ToString();
      } else {
        ASSERT_TRUE(st.ok()) << st.ToString();
        EXPECT_EQ(stats.indexes_kept, 1u);
        EXPECT_EQ(stats.keys_regenerated, 2u);
        EXPECT_TRUE(Slurp(out) == Slurp(sound_copy));
      }
    }
  }
}

// Generated files with and without half their rows deleted: the copy of
// the half-deleted file is about half the copy of the full one, holds
// exactly the live rows, and is sound. Jet 4, Jet 3, encrypted.
TEST(CompactDatabase, FilesShrinkWithTheirDeletedRows) {
  struct Case {
    const char* name;
    JetVersion version;
    uint32_t key;
  };
  const Case cases[] = {{"Jet 4", JetVersion::kJet4, 0},
                        {"Jet 3", JetVersion::kJet3, 0},
                        {"Jet 4 encrypted", JetVersion::kJet4, 0x5eed1234}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    GenerateOptions g;
    g.rows = 6000;
    g.indexes = 3;
    g.seed = 5;
    g.version = c.version;
    g.database_key = c.key;
    const std::string full = tmp.path() + "full.mdb";
    const std::string half = tmp.path() + "half.mdb";
    ASSERT_TRUE(Generate(full, g).ok());
    g.deleted = 0.5;
    auto summary = Generate(half, g);
    ASSERT_TRUE(summary.ok());
    ASSERT_GT(summary->rows_deleted, 2500u);

    CompactStats full_stats, half_stats;
    const std::string full_out = tmp.path() + "full-out.mdb";
    const std::string half_out = tmp.path() + "half-out.mdb";
    ASSERT_TRUE(CompactTo(full, full_out, "", &full_stats).ok());
    Status st = CompactTo(half, half_out, "", &half_stats);
    ASSERT_TRUE(st.ok()) << st.ToString();
    const double ratio =
        static_cast<double>(half_stats.output_pages) / full_stats.output_pages;
    std::printf("%s: all rows %u -> %u pages; half deleted %u -> %u pages\n",
                c.name, full_stats.source_pages, full_stats.output_pages,
                half_stats.source_pages, half_stats.output_pages);
    EXPECT_GT(ratio, 0.4);
    EXPECT_LT(ratio, 0.6);
    EXPECT_LT(half_stats.output_pages * 10, half_stats.source_pages * 6);
    EXPECT_EQ(half_stats.rows, summary->rows_inserted - summary->rows_deleted +
                                   (full_stats.rows - g.rows));

    auto before = Contents(half, "");
    auto after = Contents(half_out, "");
    ASSERT_TRUE(before.ok() && after.ok());
    EXPECT_TRUE(*before == *after) << "contents differ after compaction";
    const std::vector<std::string> wrong = CheckCompacted(half_out, "");
    EXPECT_TRUE(wrong.empty()) << Join(wrong);

    CompactStats again;
    ASSERT_TRUE(CompactTo(half_out, tmp.path() + "again.mdb", "", &again).ok());
    EXPECT_TRUE(Slurp(half_out) == Slurp(tmp.path() + "again.mdb"));
  }
}

// Rows inserted out of key order, a table dropped below the others: the
// copy lists rows in primary-key order, the tables above the dropped one
// move down with new Ids, and the catalog (Id-keyed indexes included)
// follows them.
TEST(CompactDatabase, RowsFollowTheKeyAndTablesMoveDown) {
  TempFolder tmp;
  const std::string source = tmp.path() + "src.mdb";
  {
    auto b = DatabaseBuilder::Create(source, {});
    ASSERT_TRUE(b.ok());
    TableSpec scratch{"Scratch", {{"N", ColumnType::kLong}}, {}};
    TableSpec keyed{"Keyed",
                    {{"K", ColumnType::kLong}, {"Label", ColumnType::kText}},
                    {{"PrimaryKey", {"K"}, true, true},
                     {"ByLabel", {"Label"}, false, false}}};
    TableSpec other{"Other", {{"V", ColumnType::kLong}}, {}};
    auto s = (*b)->AddTable(scratch);
    ASSERT_TRUE(s.ok());
    for (int i = 0; i < 3000; ++i) {
      const Value v[] = {Value::Int(i)};
      ASSERT_TRUE((*b)->InsertRow(*s, v).ok());
    }
    auto k = (*b)->AddTable(keyed);
    auto o = (*b)->AddTable(other);
    ASSERT_TRUE(k.ok() && o.ok());
    std::vector<RowPointer> ids;
    for (int i = 0; i < 1500; ++i) {
      const int key = (i * 7919) % 1500;  // a permutation of 0..1499
      const Value v[] = {Value::Int(key),
                         Value::Text("row " + std::to_string(i))};
      auto id = (*b)->InsertRow(*k, v);
      ASSERT_TRUE(id.ok());
      ids.push_back(*id);
      const Value w[] = {Value::Int(i)};
      ASSERT_TRUE((*b)->InsertRow(*o, w).ok());
    }
    for (size_t i = 0; i < ids.size(); i += 3) {
      ASSERT_TRUE((*b)->DeleteRow(*k, ids[i]).ok());
    }
    ASSERT_TRUE((*b)->DropTable(*s).ok());
    ASSERT_TRUE((*b)->Finish().ok());
  }
  const std::string out = tmp.path() + "out.mdb";
  CompactStats stats;
  Status st = CompactTo(source, out, "", &stats);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_GE(stats.tables_renumbered, 2u);
  EXPECT_GE(stats.ids_rewritten, 2u);
  EXPECT_EQ(stats.indexes_carried, 0u);
  auto before = Contents(source, "");
  auto after = Contents(out, "");
  ASSERT_TRUE(before.ok() && after.ok());
  EXPECT_TRUE(*before == *after) << "contents differ after compaction";
  const std::vector<std::string> wrong = CheckCompacted(out, "");
  EXPECT_TRUE(wrong.empty()) << Join(wrong);

  auto db = Database::Open(out, {});
  ASSERT_TRUE(db.ok());
  auto def = (*db)->ReadTableDef("Keyed");
  ASSERT_TRUE(def.ok());
  std::vector<int64_t> keys;
  ASSERT_TRUE(
      (*db)
          ->ScanRows(*def,
                     [&](const RowLocation&, const std::vector<Value>& v) {
                       keys.push_back(v[0].i);
                       return true;
                     })
          .ok());
  EXPECT_EQ(keys.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Every catalog Id of a table is its definition page, below the file end.
  for (const TableInfo& t : (*db)->Tables(true)) {
    EXPECT_LT(t.tdef_page, (*db)->pages().page_count()) << t.name;
  }
}

// Rows the copy drops leave no trace on the page they would have gone to:
// with every seventh row damaged (its column count zeroed), the copy's
// data pages hold the rows, row slots and free space of the copy of the
// same file with those rows deleted instead, and nothing in their free
// space (no key order: every row reaches the copy). The copies' page
// numbers differ (the first also holds the table of what was lost).
TEST(CompactDatabase, DroppedRowsLeaveNoTraceOnTheirPages) {
  for (JetVersion v : {JetVersion::kJet4, JetVersion::kJet3}) {
    const Format& f = FormatFor(v);
    SCOPED_TRACE(f.name);
    TempFolder tmp;
    const std::string source = tmp.path() + "src.mdb";
    GenerateOptions o;
    o.version = v;
    o.rows = 500;
    o.indexes = 0;
    o.value_size = 60;
    o.seed = 23;
    ASSERT_TRUE(Generate(source, o).ok());
    std::string damaged = Slurp(source);
    std::string deleted = damaged;
    size_t dropped = 0;
    {
      auto db = Database::Open(source, {});
      ASSERT_TRUE(db.ok());
      const std::vector<TableInfo> tables = (*db)->Tables(false);
      ASSERT_EQ(tables.size(), 1u);
      auto def = (*db)->ReadTableDef(tables[0].tdef_page);
      ASSERT_TRUE(def.ok());
      size_t n = 0;
      auto drop = [&](const RowLocation& loc, Bytes) {
        if (n++ % 7 != 3) return true;
        const size_t page = size_t{loc.page} * f.page_size;
        auto dp = ParseDataPage(
            f, loc.page,
            Bytes(reinterpret_cast<const uint8_t*>(damaged.data() + page),
                  f.page_size));
        EXPECT_TRUE(dp.ok());
        damaged.replace(page + dp->rows[loc.row].start, f.row_column_count_size,
                        f.row_column_count_size, '\0');
        const size_t slot = page + f.data_row_table_offset + 2 * loc.row;
        deleted[slot + 1] =
            static_cast<char>(deleted[slot + 1] | (kRowDeletedMask >> 8));
        ++dropped;
        return true;
      };
      ASSERT_TRUE((*db)->ScanRawRows(*def, drop).ok());
      ASSERT_GT(dropped, 50u);
    }
    std::ofstream(tmp.path() + "damaged.mdb", std::ios::binary) << damaged;
    std::ofstream(tmp.path() + "deleted.mdb", std::ios::binary) << deleted;
    CompactStats stats;
    ASSERT_TRUE(CompactTo(tmp.path() + "damaged.mdb", tmp.path() + "out1.mdb",
                          "", &stats)
                    .ok());
    EXPECT_EQ(stats.losses, dropped);
    ASSERT_TRUE(CompactTo(tmp.path() + "deleted.mdb", tmp.path() + "out2.mdb",
                          "", nullptr)
                    .ok());
    // Per data page of the table, in row order: its free space, its row
    // slots, whether its free space holds only zeros, and its rows' values.
    auto pages_of = [&](const std::string& path) {
      std::vector<std::string> pages;
      auto db = Database::Open(path, {});
      EXPECT_TRUE(db.ok());
      if (!db.ok()) return pages;
      auto def = (*db)->ReadTableDef((*db)->Tables(false)[0].tdef_page);
      EXPECT_TRUE(def.ok());
      const std::string bytes = Slurp(path);
      uint32_t last = 0;
      auto visit = [&](const RowLocation& loc, const std::vector<Value>& row) {
        if (loc.page != last) {
          const char* page = bytes.data() + size_t{loc.page} * f.page_size;
          const uint16_t count = LoadU16Le(
              reinterpret_cast<const uint8_t*>(page + f.data_row_count_offset));
          const size_t table_end = f.data_row_table_offset + 2 * count;
          const size_t low = LoadU16Le(reinterpret_cast<const uint8_t*>(
                                 page + table_end - 2)) &
                             kRowOffsetMask;
          const bool clean = std::all_of(page + table_end, page + low,
                                         [](char c) { return c == 0; });
          pages.push_back(std::string(page + f.data_free_space_offset, 2) +
                          std::string(page + f.data_row_count_offset,
                                      table_end - f.data_row_count_offset) +
                          (clean ? "|clean" : "|dirty"));
          last = loc.page;
        }
        pages.back() += "|" + testing::RowText(row);
        return true;
      };
      EXPECT_TRUE((*db)->ScanRows(*def, visit).ok());
      return pages;
    };
    const std::vector<std::string> got = pages_of(tmp.path() + "out1.mdb");
    const std::vector<std::string> want = pages_of(tmp.path() + "out2.mdb");
    ASSERT_GT(want.size(), 3u);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i] == want[i]) << "data page " << i << " differs";
      EXPECT_NE(got[i].find("|clean"), std::string::npos) << i;
    }
  }
}

// Rows stored in key order are copied in one pass; rows that leave the
// key order, early or only at the last row (after several megabytes of
// the table's pages and long values were written), are copied in key
// order all the same, and nothing of the abandoned pass stays in the file.
struct ScanOrderCase {
  const char* name;
  int rows;
  int out_of_order_at;  // the row whose key is taken from the front; -1 none
};

class ScanOrderTest : public ::testing::TestWithParam<ScanOrderCase> {};

TEST_P(ScanOrderTest, RowsFollowTheKeyWhateverTheirStoredOrder) {
  const ScanOrderCase& c = GetParam();
  TempFolder tmp;
  const std::string source = tmp.path() + "src.mdb";
  {
    auto b = DatabaseBuilder::Create(source, {});
    ASSERT_TRUE(b.ok());
    TableSpec keyed{"Keyed",
                    {{"K", ColumnType::kLong},
                     {"Label", ColumnType::kText},
                     {"Notes", ColumnType::kMemo}},
                    {{"PrimaryKey", {"K"}, true, true},
                     {"ByLabel", {"Label"}, false, false}}};
    auto k = (*b)->AddTable(keyed);
    ASSERT_TRUE(k.ok());
    for (int i = 0; i < c.rows; ++i) {
      // Keys 1, 2, ... except that row `out_of_order_at` takes key 0.
      const int key = i == c.out_of_order_at ? 0 : i + 1;
      const Value v[] = {Value::Int(key),
                         Value::Text("label " + std::to_string(i % 97)),
                         Value::Text(std::string(300 + i % 200, 'a' + i % 26))};
      ASSERT_TRUE((*b)->InsertRow(*k, v).ok());
    }
    ASSERT_TRUE((*b)->Finish().ok());
  }
  const std::string out = tmp.path() + "out.mdb";
  CompactStats stats;
  Status st = CompactTo(source, out, "", &stats);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_GE(stats.tables_in_key_order, 1u);
  auto before = Contents(source, "");
  auto after = Contents(out, "");
  ASSERT_TRUE(before.ok() && after.ok());
  EXPECT_TRUE(*before == *after) << FirstDifference(*before, *after);
  const std::vector<std::string> wrong = CheckCompacted(out, "");
  EXPECT_TRUE(wrong.empty()) << Join(wrong);
  auto db = Database::Open(out, {});
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(std::filesystem::file_size(out),
            uint64_t{stats.output_pages} * (*db)->format().page_size);
  auto def = (*db)->ReadTableDef("Keyed");
  ASSERT_TRUE(def.ok());
  std::vector<int64_t> keys;
  ASSERT_TRUE(
      (*db)
          ->ScanRows(*def,
                     [&](const RowLocation&, const std::vector<Value>& v) {
                       keys.push_back(v[0].i);
                       return true;
                     })
          .ok());
  EXPECT_EQ(keys.size(), static_cast<size_t>(c.rows));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // The same bytes when every key is made on the copier's thread.
  const std::string one = tmp.path() + "one-thread.mdb";
  CompactStats one_stats;
  ASSERT_TRUE(CompactTo(source, one, "", &one_stats, false, false, 0,
                        /*second_thread=*/false)
                  .ok());
  EXPECT_EQ(one_stats.tables_keyed_on_second_thread, 0u);
  EXPECT_TRUE(Slurp(out) == Slurp(one));
}

INSTANTIATE_TEST_SUITE_P(
    StoredOrders, ScanOrderTest,
    ::testing::Values(ScanOrderCase{"InKeyOrder", 6000, -1},
                      ScanOrderCase{"FirstRowsSwapped", 6000, 1},
                      ScanOrderCase{"LastRowOutOfOrder", 6000, 5999}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys made on a second thread give the copy the one-thread copy gives,
// whether the table is taken in one pass or given back (a row lost, a
// repeated unique key, damage anywhere), for both versions and for text
// the pipeline does not take (the Name index keeps the source's keys).
TEST(KeyThreadTest, CopyIsTheOneThreadCopy) {
  struct Source {
    const char* name;
    GenerateOptions options;
  };
  std::vector<Source> sources;
  GenerateOptions jet4;
  jet4.rows = 2500;
  jet4.indexes = 6;
  jet4.deleted = 0.2;
  jet4.value_size = 60;
  sources.push_back({"Jet 4, six indexes", jet4});
  GenerateOptions jet3 = jet4;
  jet3.version = JetVersion::kJet3;
  jet3.indexes = 5;
  jet3.seed = 7;
  sources.push_back({"Jet 3, five indexes", jet3});
  TempFolder tmp;
  const std::string source = tmp.path() + "src.mdb";
  const std::string two = tmp.path() + "two.mdb";
  const std::string one = tmp.path() + "one.mdb";
  for (const Source& src : sources) {
    std::filesystem::remove(source);
    ASSERT_TRUE(Generate(source, src.options).ok());
    const std::string healthy = Slurp(source);
    const std::vector<uint8_t> image(healthy.begin(), healthy.end());
    auto survey = testing::SurveyImage(image);
    ASSERT_TRUE(survey.ok()) << survey.status().ToString();
    std::vector<std::optional<testing::DamageKind>> kinds = {std::nullopt};
    for (testing::DamageKind k : testing::AllDamageKinds()) kinds.push_back(k);
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(src.name) + ", " +
                   (kind ? std::string(testing::DamageKindName(*kind))
                         : std::string("healthy")));
      if (kind) {
        auto c = testing::MakeDamage(image, *survey, *kind, 5);
        if (!c.ok() && c.status().code() == StatusCode::kNotFound) continue;
        ASSERT_TRUE(c.ok()) << c.status().ToString();
        ::hvq::testing::WriteFile(
            source, std::string(c->image.begin(), c->image.end()));
      }
      CompactStats two_stats, one_stats;
      Status st2 = CompactTo(source, two, "", &two_stats);
      Status st1 = CompactTo(source, one, "", &one_stats, false, false, 0,
                             /*second_thread=*/false);
      EXPECT_EQ(st2.ToString(), st1.ToString());
      if (!st1.ok()) continue;
      EXPECT_TRUE(Slurp(two) == Slurp(one));
      EXPECT_EQ(two_stats.lost.size(), one_stats.lost.size());
      EXPECT_EQ(one_stats.tables_keyed_on_second_thread, 0u);
      if (!kind) {
        EXPECT_GE(two_stats.tables_keyed_on_second_thread, 1u);
      }
    }
  }
}

// ENCRYPT on an unencrypted source gives an encrypted copy with the same
// rows; the copy's copy keeps the key.
TEST(CompactDatabase, EncryptsOnRequest) {
  TempFolder tmp;
  GenerateOptions g;
  g.rows = 500;
  g.indexes = 2;
  g.deleted = 0.2;
  const std::string source = tmp.path() + "plain.mdb";
  ASSERT_TRUE(Generate(source, g).ok());
  const std::string out = tmp.path() + "enc.mdb";
  ASSERT_TRUE(CompactTo(source, out, "", nullptr, /*encrypt=*/true).ok());
  auto db = Database::Open(out, {});
  ASSERT_TRUE(db.ok());
  const uint32_t key = (*db)->header().database_key;
  EXPECT_NE(key, 0u);
  // The catalog's definition page is not stored in the clear.
  const std::string raw = Slurp(out);
  const uint32_t ps = (*db)->format().page_size;
  std::vector<uint8_t> plain(ps);
  ASSERT_TRUE((*db)->pages().ReadPage(kCatalogTdefPage, plain).ok());
  EXPECT_NE(raw.substr(size_t{kCatalogTdefPage} * ps, ps),
            std::string(plain.begin(), plain.end()));
  auto before = Contents(source, "");
  auto after = Contents(out, "");
  ASSERT_TRUE(before.ok() && after.ok());
  EXPECT_TRUE(*before == *after);
  EXPECT_TRUE(CheckCompacted(out, "").empty());

  const std::string again = tmp.path() + "again.mdb";
  ASSERT_TRUE(CompactTo(out, again, "", nullptr).ok());
  auto db2 = Database::Open(again, {});
  ASSERT_TRUE(db2.ok());
  EXPECT_EQ((*db2)->header().database_key, key);
  EXPECT_TRUE(Slurp(out) == Slurp(again));
}

}  // namespace
}  // namespace hvq::jet

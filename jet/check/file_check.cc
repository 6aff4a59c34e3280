// The whole-file check; see file_check.h.
#include "jet/check/file_check.h"

#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "jet/check/index_check.h"
#include "jet/page/format.h"
#include "jet/record/data_page.h"
#include "jet/record/usage_map.h"

namespace hvq::jet {
namespace {

// A problem line naming what a compaction would drop (page and offset).
std::string DamageText(const Loss& l) {
  return "damage a compaction would drop: " + l.Describe();
}

// Stops the row scan of a table once this many problems are known.
constexpr size_t kMaxRowProblems = 1000;

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') {
      out += "\"\"";
    } else {
      out.push_back(c);
    }
  }
  out += "\"";
  return out;
}

class FileChecker {
 public:
  explicit FileChecker(Database& db)
      : db_(db), file_(db.pages()), owner_(file_.page_count(), kUnclaimed) {
    owner_names_.emplace_back();
  }

  CheckReport Run();

 private:
  void AddProblem(std::string what, std::optional<uint32_t> page) {
    report_.problems.push_back(Problem{std::move(what), page});
  }
  void Claim(uint32_t page, const std::string& who);
  // Reads the usage map `what` and claims its own page; a problem and
  // nullopt when it cannot be read.
  std::optional<std::vector<uint32_t>> ReadMapToClaim(RowPointer map,
                                                      const std::string& what);
  // Claims page `p` for the map `what` when it is of type `want1` or
  // `want2` (else a problem); true when `what` owns it. The free list's
  // pages are the caller's to skip.
  bool ClaimMapPage(uint32_t p, const Result<PageRef>& page,
                    const std::string& what, PageType want1, PageType want2);
  void ClaimMap(RowPointer map, const std::string& what, PageType want1,
                PageType want2);
  // Claims page `p` of table t's data map and judges its owner.
  void ClaimDataPage(const TableInfo& t, const std::string& who, uint32_t p,
                     const Result<PageRef>& page);
  void CheckDataPageOwner(const TableInfo& t, const std::string& who,
                          uint32_t p, const std::vector<uint8_t>& page);
  void CheckTable(const TableInfo& t);
  void ClaimIndexAndLongValueMaps(const TableDef& def, const std::string& who);
  // The row scan of one table, which also claims its data map (data_map_).
  Status ScanTableRows(const TableInfo& t, const TableDef& def,
                       const std::string& who, TableIndexCheck* index_check,
                       LossList* losses, uint64_t* live);
  void OnScannedPage(const TableInfo& t, const std::string& who, uint32_t p,
                     const Result<PageRef>& page);
  void CheckRowsAndIndexes(const TableInfo& t, const TableDef& def,
                           const std::string& who);
  void CheckUnclaimedPages();

  Database& db_;
  PageFile& file_;
  // The number of a claimant's name, given on first use.
  uint32_t OwnerId(const std::string& who);
  bool OwnedBy(uint32_t page, const std::string& who) {
    return page < owner_.size() && owner_[page] != kUnclaimed &&
           owner_names_[owner_[page]] == who;
  }

  static constexpr uint32_t kUnclaimed = 0;
  // By page, the number of its owner's name in owner_names_ (4 bytes a
  // page rather than a name a page).
  std::vector<uint32_t> owner_;
  std::vector<std::string> owner_names_;
  std::unordered_map<std::string, uint32_t> owner_ids_;
  std::map<uint32_t, std::string> table_of_tdef_;
  // The data map of the table being scanned, in map order, and how many of
  // its pages are claimed: the row scan hands over each page it reads, so
  // one read serves the claim, the owner's test and the rows.
  std::vector<uint32_t> data_map_;
  size_t data_map_claimed_ = 0;
  CheckReport report_;
};

uint32_t FileChecker::OwnerId(const std::string& who) {
  auto [it, added] =
      owner_ids_.emplace(who, static_cast<uint32_t>(owner_names_.size()));
  if (added) owner_names_.push_back(who);
  return it->second;
}

void FileChecker::Claim(uint32_t page, const std::string& who) {
  if (page >= owner_.size()) {
    AddProblem(who + " names page " + std::to_string(page) +
                   " past the end of the file",
               std::nullopt);
    return;
  }
  const uint32_t id = OwnerId(who);
  if (owner_[page] != kUnclaimed && owner_[page] != id) {
    AddProblem("page " + std::to_string(page) + " is claimed by " +
                   owner_names_[owner_[page]] + " and by " + who,
               page);
    return;
  }
  owner_[page] = id;
}

std::optional<std::vector<uint32_t>> FileChecker::ReadMapToClaim(
    RowPointer map, const std::string& what) {
  auto pages = ReadUsageMap(file_, map);
  if (!pages.ok()) {
    AddProblem(what + " usage map: " + pages.status().ToString(), map.page);
    return std::nullopt;
  }
  Claim(map.page, "usage map records");
  return std::move(*pages);
}

bool FileChecker::ClaimMapPage(uint32_t p, const Result<PageRef>& page,
                               const std::string& what, PageType want1,
                               PageType want2) {
  const std::optional<PageType> type =
      page.ok() ? std::optional(static_cast<PageType>((**page)[0]))
                : std::nullopt;
  if (type != want1 && type != want2) {
    const int shown = type ? static_cast<int>(*type) : -1;
    AddProblem(what + " owns page " + std::to_string(p) + " of type " +
                   std::to_string(shown),
               p);
    return false;
  }
  Claim(p, what);
  return OwnedBy(p, what);
}

void FileChecker::ClaimMap(RowPointer map, const std::string& what,
                           PageType want1, PageType want2) {
  auto pages = ReadMapToClaim(map, what);
  if (!pages) return;
  for (uint32_t p : *pages) {
    // A stale bit for a freed page: the free list decides.
    if (OwnedBy(p, "the free list")) continue;
    ClaimMapPage(p, file_.GetPage(p), what, want1, want2);
  }
}

void FileChecker::ClaimDataPage(const TableInfo& t, const std::string& who,
                                uint32_t p, const Result<PageRef>& page) {
  if (OwnedBy(p, "the free list")) return;
  if (ClaimMapPage(p, page, who + " data", PageType::kData, PageType::kData)) {
    CheckDataPageOwner(t, who, p, **page);
  }
}

void FileChecker::CheckDataPageOwner(const TableInfo& t, const std::string& who,
                                     uint32_t p,
                                     const std::vector<uint8_t>& page) {
  auto dp = ParseDataPage(db_.format(), p, page);
  if (!dp.ok()) {
    AddProblem(dp.status().ToString(), p);
    return;
  }
  if (!dp->long_value && dp->tdef_page != t.tdef_page) {
    AddProblem(who + " usage map owns data page " + std::to_string(p) +
                   " of table definition " + std::to_string(dp->tdef_page),
               p);
  }
}

void FileChecker::ClaimIndexAndLongValueMaps(const TableDef& def,
                                             const std::string& who) {
  for (size_t k = 0; k < def.real_indexes.size(); ++k) {
    ClaimMap(def.real_indexes[k].usage_map, who + " index " + std::to_string(k),
             PageType::kIndexIntermediate, PageType::kIndexLeaf);
  }
  for (const auto& vu : def.var_column_usage) {
    ClaimMap(vu.used_pages,
             who + " long values of column " + std::to_string(vu.column_number),
             PageType::kData, PageType::kData);
  }
}

void FileChecker::OnScannedPage(const TableInfo& t, const std::string& who,
                                uint32_t p, const Result<PageRef>& page) {
  // The scan lists the map's pages in the same order; anything else is
  // left to the claims after the scan.
  if (data_map_claimed_ < data_map_.size() &&
      data_map_[data_map_claimed_] == p) {
    ClaimDataPage(t, who, p, page);
    ++data_map_claimed_;
  }
}

// Scans the rows of t, claiming each page of its data map as the scan
// reads it, and the pages it did not reach (a scan stopped short) after.
// Each live row is marked for the index check; `live` counts them.
Status FileChecker::ScanTableRows(const TableInfo& t, const TableDef& def,
                                  const std::string& who,
                                  TableIndexCheck* index_check,
                                  LossList* losses, uint64_t* live) {
  data_map_ = ReadMapToClaim(def.owned_pages, who + " data")
                  .value_or(std::vector<uint32_t>{});
  data_map_claimed_ = 0;
  Status scan = db_.ScanRows(
      def,
      [&](const RowLocation& loc, const std::vector<Value>&) {
        ++*live;
        if (!def.real_indexes.empty()) index_check->MarkLive(loc.page, loc.row);
        return losses->size() < kMaxRowProblems;
      },
      losses,
      [&](uint32_t p, const Result<PageRef>& page) {
        OnScannedPage(t, who, p, page);
      });
  for (; data_map_claimed_ < data_map_.size(); ++data_map_claimed_) {
    const uint32_t p = data_map_[data_map_claimed_];
    if (OwnedBy(p, "the free list")) continue;
    ClaimDataPage(t, who, p, file_.GetPage(p));
  }
  data_map_ = {};
  return scan;
}

// Every live row and long value decodes; every index holds one entry per
// live row, in key order, pointing right; the row count is current. When
// every row reads whole, the index check takes the live rows from this
// scan; otherwise it scans again and reports the table's rows as
// unreadable. The maps are claimed in the order data, indexes, long
// values, the data map during the scan.
void FileChecker::CheckRowsAndIndexes(const TableInfo& t, const TableDef& def,
                                      const std::string& who) {
  // Whatever a salvaging read drops is named with its page and offset.
  uint64_t live = 0;
  bool every_row_read = true;
  std::vector<IndexProblem> index_problems;
  IndexCheckStats stats;
  TableIndexCheck index_check(db_, def, &index_problems, &stats);
  LossList losses;
  Status scan = ScanTableRows(t, def, who, &index_check, &losses, &live);
  ClaimIndexAndLongValueMaps(def, who);
  if (!losses.empty()) every_row_read = false;
  for (Loss& l : losses) {
    l.table = t.name;
    AddProblem(who + " " + DamageText(l), l.page);
  }
  if (!scan.ok()) AddProblem(who + " rows: " + scan.ToString(), std::nullopt);
  report_.rows_checked += live;

  Status ix;
  if (scan.ok() && every_row_read) {
    if (!def.real_indexes.empty()) ix = index_check.Finish();
  } else {
    ix = CheckTableIndexes(db_, def, &index_problems, &stats);
  }
  if (!ix.ok()) AddProblem(who + " indexes: " + ix.ToString(), std::nullopt);
  for (const auto& ip : index_problems) {
    AddProblem(who + " index: " + FormatIndexProblem(ip), ip.page);
  }
  report_.indexes_checked += stats.indexes;
  report_.index_entries_checked += stats.entries;
  report_.index_keys_compared += stats.keys_compared;
  report_.index_keys_not_encodable += stats.keys_not_encodable;
  if (scan.ok() && live != def.row_count) {
    AddProblem(who + " has stale row count: definition says " +
                   std::to_string(def.row_count) + ", live rows " +
                   std::to_string(live),
               t.tdef_page);
  }
}

void FileChecker::CheckTable(const TableInfo& t) {
  const std::string who = "table " + Quote(t.name);
  auto def = db_.ReadTableDef(t.tdef_page);
  if (!def.ok()) {
    AddProblem(who + ": " + def.status().ToString(), t.tdef_page);
    return;
  }
  ++report_.tables_checked;
  for (uint32_t p : def->pages) Claim(p, who + " definition");
  CheckRowsAndIndexes(t, *def, who);
}

// Data pages that name a table but are neither in its map nor free.
void FileChecker::CheckUnclaimedPages() {
  std::map<std::string, uint32_t> unowned;
  for (uint32_t p = 2; p < owner_.size(); ++p) {
    if (owner_[p] != kUnclaimed) continue;
    auto page = file_.GetPage(p);
    if (!page.ok()) {
      AddProblem(page.status().ToString(), p);
      continue;
    }
    const PageType type = static_cast<PageType>((**page)[0]);
    std::string kind = PageTypeName(type);
    if (type == PageType::kData) {
      auto dp = ParseDataPage(db_.format(), p, **page);
      if (dp.ok() && dp->long_value) kind = "long-value";
      if (dp.ok() && !dp->long_value && table_of_tdef_.count(dp->tdef_page)) {
        size_t live = 0;
        for (const auto& s : dp->rows) live += s.deleted() ? 0 : 1;
        std::string msg = "data page " + std::to_string(p) + " of table " +
                          Quote(table_of_tdef_[dp->tdef_page]) +
                          " is neither in its usage map nor free";
        if (live > 0) {
          // Its rows are invisible to every reader.
          AddProblem(msg + " and holds " + std::to_string(live) + " live rows",
                     p);
        } else {
          report_.notes.push_back(msg + " (leaked: no live rows)");
        }
      }
    }
    unowned[kind]++;
  }
  for (const auto& [kind, count] : unowned) {
    report_.notes.push_back(std::to_string(count) + " " + kind +
                            " pages are not named by any usage map");
  }
}

CheckReport FileChecker::Run() {
  if (file_.file_size() % file_.page_size() != 0) {
    AddProblem("file size " + std::to_string(file_.file_size()) +
                   " is not a multiple of the page size",
               std::nullopt);
  }
  Claim(0, "the header");
  Claim(kGlobalUsageMapPage, "the global usage map");
  auto global = ReadGlobalUsage(file_);
  if (!global.ok()) {
    AddProblem("global usage map: " + global.status().ToString(),
               kGlobalUsageMapPage);
  } else {
    for (uint32_t p : global->free_pages) Claim(p, "the free list");
  }
  for (const Loss& l : db_.open_losses()) AddProblem(DamageText(l), l.page);
  for (const TableInfo& t : db_.Tables(true)) {
    table_of_tdef_[t.tdef_page] = t.name;
  }
  for (const TableInfo& t : db_.Tables(true)) CheckTable(t);
  CheckUnclaimedPages();
  return std::move(report_);
}

}  // namespace

Result<CheckReport> CheckDatabase(Database& db) {
  FileChecker checker(db);
  return checker.Run();
}

}  // namespace hvq::jet

// libFuzzer target: the bytes are a database file, compacted with salvage
// (the default). Whenever the compaction succeeds, the copy must pass the
// structural check, hold as many MSysCompactError rows as losses were
// reported, and every row a plain (strict) reader still yields from the
// source must be in the copy or be covered by a recorded loss (its row, its
// page or its table). Any violation aborts; errors are expected.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "jet/check/file_check.h"
#include "jet/compact/compact.h"
#include "jet/db/database.h"
#include "jet/record/value.h"

namespace {

using hvq::jet::Database;
using hvq::jet::Loss;
using hvq::jet::LossKind;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "salvage invariant broken: %s\n", what.c_str());
  std::abort();
}

std::string RowText(const std::vector<hvq::jet::Value>& values) {
  std::string s;
  for (const auto& v : values) {
    s += v.is_null() ? "N" : "V" + hvq::jet::FormatValue(v);
    s += '\x1f';
  }
  return s;
}

// A row the plain reader yields: its text and where it sits.
struct SourceRow {
  std::string text;
  uint32_t page, data_page;
  uint8_t row;
};

struct SourceTable {
  std::string name;
  uint32_t tdef = 0;
  std::vector<SourceRow> rows;
};

// Rows a strict reader yields, table by table, up to its first error.
std::vector<SourceTable> PlainRows(std::vector<uint8_t> bytes) {
  std::vector<SourceTable> out;
  hvq::jet::OpenOptions options;
  options.cache_pages = 8;
  auto db = Database::OpenBytes(std::move(bytes), options);
  if (!db.ok()) return out;
  for (const auto& t : (*db)->Tables(false)) {
    auto def = (*db)->ReadTableDef(t.tdef_page);
    if (!def.ok()) continue;
    SourceTable st{t.name, t.tdef_page, {}};
    (void)(*db)->ScanRows(*def, [&](const hvq::jet::RowLocation& loc,
                                    const std::vector<hvq::jet::Value>& v) {
      st.rows.push_back({RowText(v), loc.page, loc.data_page, loc.row});
      return st.rows.size() < 20000;
    });
    out.push_back(std::move(st));
  }
  return out;
}

bool Covered(const SourceTable& t, const SourceRow& r,
             const hvq::jet::LossList& lost) {
  for (const Loss& l : lost) {
    if (l.kind == LossKind::kTable && l.tdef_page == t.tdef) return true;
    if (l.tdef_page != t.tdef) continue;
    if (l.kind == LossKind::kPage &&
        (l.page == r.page || l.page == r.data_page)) {
      return true;
    }
    if (l.row == r.row && (l.page == r.page || l.page == r.data_page)) {
      return true;
    }
  }
  return false;
}

std::vector<uint8_t> ReadAll(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof(buf), at);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
    at += n;
  }
  return out;
}

void CheckCopy(const std::vector<uint8_t>& source,
               const hvq::jet::CompactStats& stats, int out_fd) {
  auto db = Database::OpenBytes(ReadAll(out_fd), {});
  if (!db.ok()) Fail("copy does not open: " + db.status().ToString());
  auto report = hvq::jet::CheckDatabase(**db);
  if (!report.ok()) Fail("check failed: " + report.status().ToString());
  if (!report->problems.empty()) {
    Fail("copy has problems: " + report->problems.front().what);
  }
  std::map<std::string, std::multiset<std::string>> copy;
  uint64_t error_rows = 0;
  for (const auto& t : (*db)->Tables(true)) {
    auto def = (*db)->ReadTableDef(t.tdef_page);
    if (!def.ok()) Fail("copy definition: " + def.status().ToString());
    auto& rows = copy[t.name];
    hvq::Status st =
        (*db)->ScanRows(*def, [&](const hvq::jet::RowLocation&,
                                  const std::vector<hvq::jet::Value>& v) {
          rows.insert(RowText(v));
          return true;
        });
    if (!st.ok()) Fail("copy rows: " + st.ToString());
    if (t.name == "MSysCompactError") error_rows = rows.size();
  }
  if (error_rows != stats.losses || stats.losses != stats.lost.size()) {
    Fail("MSysCompactError holds " + std::to_string(error_rows) + " rows for " +
         std::to_string(stats.losses) + " losses");
  }
  for (const SourceTable& t : PlainRows(source)) {
    auto it = copy.find(t.name);
    if (it == copy.end()) it = copy.find("Recovered_" + std::to_string(t.tdef));
    for (const SourceRow& r : t.rows) {
      if (it != copy.end()) {
        auto found = it->second.find(r.text);
        if (found != it->second.end()) {
          it->second.erase(found);
          continue;
        }
      }
      if (!Covered(t, r, stats.lost)) {
        Fail("row of '" + t.name + "' at page " + std::to_string(r.page) +
             " row " + std::to_string(r.row) + " neither copied nor listed");
      }
    }
  }
}

// The file each input is written to for the compaction to open, one per
// process; removed when the process exits.
class SourceFile {
 public:
  SourceFile()
      : path_("/tmp/hvq-salvage-fuzz-" + std::to_string(getpid()) + ".mdb") {}
  ~SourceFile() { unlink(path_.c_str()); }
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SourceFile source_file;
  const std::string& source_path = source_file.path();
  std::vector<uint8_t> source(data, data + size);
  FILE* f = std::fopen(source_path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  const int out_fd = memfd_create("copy", 0);
  if (out_fd < 0) return 0;
  hvq::jet::CompactOptions options;
  options.source_path = source_path;
  hvq::jet::CompactStats stats;
  hvq::Status st = hvq::jet::CompactDatabase(options, out_fd, &stats);
  if (st.ok()) CheckCopy(source, stats, out_fd);
  close(out_fd);
  return 0;
}

// Database: the reading entry point of the engine.
//
//   auto db = Database::Open(path, {.password = "secret"});
//   for (const TableInfo& t : (*db)->Tables(/*include_system=*/false)) {
//     auto def = (*db)->ReadTableDef(t.tdef_page);
//     (*db)->ScanRows(*def, [](const RowLocation& loc,
//                              const std::vector<Value>& values) {
//       return true;  // keep going
//     });
//   }
//
// Open checks the password (a database without one accepts any). Rows are
// streamed page by page in the order of the table's usage map; overflow
// pointer rows are followed to their target (bounded), and target rows are
// reported once, at the position of the pointer row. Nothing is cached but
// the page cache and the catalog.
#ifndef HVQ_JET_DB_DATABASE_H_
#define HVQ_JET_DB_DATABASE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jet/page/page_file.h"
#include "jet/record/catalog.h"
#include "jet/record/table_def.h"
#include "jet/record/table_scan.h"
#include "jet/record/value.h"
#include "platform/status.h"

namespace hvq::jet {

struct OpenOptions {
  std::string password;
  size_t cache_pages = PageFile::kDefaultCachePages;
  // Read the catalog salvaging (rows that cannot be read are dropped and
  // listed in open_losses()) instead of failing on the first fault.
  bool salvage = false;
};

struct TableInfo {
  std::string name;
  uint32_t tdef_page = 0;
  bool system = false;
  CatalogEntry entry;
};

class Database {
 public:
  static Result<std::unique_ptr<Database>> Open(const std::string& path,
                                                const OpenOptions& options);
  static Result<std::unique_ptr<Database>> OpenBytes(
      std::vector<uint8_t> bytes, const OpenOptions& options);

  PageFile& pages() { return *file_; }
  const Header& header() const { return file_->header(); }
  const Format& format() const { return file_->format(); }
  const std::vector<CatalogEntry>& catalog() const { return catalog_; }
  // What a salvaging open could not read of the catalog.
  const LossList& open_losses() const { return open_losses_; }

  // Tables sorted by name (byte order); system tables only on request.
  std::vector<TableInfo> Tables(bool include_system) const;
  Result<TableDef> ReadTableDef(uint32_t tdef_page);
  Result<TableDef> ReadTableDef(std::string_view name);

  // Calls `visit` with the raw bytes of every live row; returning false
  // stops the scan early (still OK). With `losses` the scan salvages. See
  // jet/record/table_scan.h.
  Status ScanRawRows(const TableDef& def, const RawRowVisitor& visit,
                     LossList* losses = nullptr) {
    return ScanTable(*file_, def, visit, losses);
  }

  // Calls `visit` with every live row decoded, values in def.columns order.
  // With `losses` the scan salvages: besides what the raw scan drops, a
  // row that does not split or decode is dropped, and a memo/OLE value
  // that cannot be read becomes NULL; each is recorded. `on_page` sees
  // each page of the table's map as the scan reaches it (ScanTable).
  using RowVisitor =
      std::function<bool(const RowLocation&, const std::vector<Value>&)>;
  Status ScanRows(const TableDef& def, const RowVisitor& visit,
                  LossList* losses = nullptr,
                  const ScanPageVisitor& on_page = nullptr);

  // Decodes one row's bytes (values in def.columns order). With `losses`,
  // unreadable memo/OLE values decode as NULL and are recorded there.
  Result<std::vector<Value>> DecodeRow(const TableDef& def, Bytes row,
                                       const RowLocation& where,
                                       LossList* losses = nullptr);

 private:
  explicit Database(std::unique_ptr<PageFile> file) : file_(std::move(file)) {}
  static Result<std::unique_ptr<Database>> Finish(
      std::unique_ptr<PageFile> file, const OpenOptions& options);

  std::unique_ptr<PageFile> file_;
  std::vector<CatalogEntry> catalog_;
  LossList open_losses_;
};

}  // namespace hvq::jet

#endif  // HVQ_JET_DB_DATABASE_H_

// Database open, table listing and decoded row scans.
#include "jet/db/database.h"

#include <algorithm>

#include "jet/record/row.h"

namespace hvq::jet {

// Opens a file on disk; OpenBytes does the same for an in-memory image, and both end in Finish.
Result<std::unique_ptr<Database>> Database::Open(const std::string& path,
                                                 const OpenOptions& options) {
  HVQ_ASSIGN_OR_RETURN(std::unique_ptr<PageFile> file,
                       PageFile::Open(path, options.cache_pages));
  return Finish(std::move(file), options);
}

Result<std::unique_ptr<Database>> Database::OpenBytes(
    std::vector<uint8_t> bytes, const OpenOptions& options) {
  HVQ_ASSIGN_OR_RETURN(
      std::unique_ptr<PageFile> file,
      PageFile::FromBytes(std::move(bytes), options.cache_pages));
  return Finish(std::move(file), options);
}

Result<std::unique_ptr<Database>> Database::Finish(
    std::unique_ptr<PageFile> file, const OpenOptions& options) {
  // The password is checked before the catalog is read, so a wrong password fails with
  // PermissionDenied without parsing any table data.
  if (!VerifyPassword(file->header(), options.password)) {
    return Status::PermissionDenied("wrong database password");
  }
  std::unique_ptr<Database> db(new Database(std::move(file)));
  HVQ_ASSIGN_OR_RETURN(
      db->catalog_,
      ReadCatalog(*db->file_, options.salvage ? &db->open_losses_ : nullptr));
  return db;
}

std::vector<TableInfo> Database::Tables(bool include_system) const {
  std::vector<TableInfo> out;
  for (const CatalogEntry& e : catalog_) {
    if (!e.is_table()) continue;
    if (e.is_system_table() && !include_system) continue;
    // The catalog entry is copied into each TableInfo alongside the name and tdef page.
    out.push_back(TableInfo{e.name, e.tdef_page(), e.is_system_table(), e});
  }
  // Sorts with std::string's operator<, which is byte order. std::sort is not stable, so entries
  // with equal names have no fixed relative order.
  std::sort(out.begin(), out.end(), [](const TableInfo& a, const TableInfo& b) {
    return a.name < b.name;
  });
  return out;
}

Result<TableDef> Database::ReadTableDef(uint32_t tdef_page) {
  return jet::ReadTableDef(*file_, tdef_page);
}

Result<TableDef> Database::ReadTableDef(std::string_view name) {
  for (const CatalogEntry& e : catalog_) {
    // The first table entry whose name matches exactly wins, and the comparison is case-sensitive.
    if (e.is_table() && e.name == name) return ReadTableDef(e.tdef_page());
  }
  return Status::NotFound("no table named '" + std::string(name) + "'");
}

Result<std::vector<Value>> Database::DecodeRow(const TableDef& def, Bytes row,
                                               const RowLocation& where,
                                               LossList* losses) {
  HVQ_ASSIGN_OR_RETURN(std::vector<ColumnSlice> slices,
                       CrackRow(format(), def, row, where.data_page, 0));
  std::vector<Value> values;
  values.reserve(slices.size());
  for (const ColumnSlice& s : slices) {
    auto v = DecodeSlice(*file_, s, header().code_page);
    // Only long-value columns failing with kCorruption are salvaged, and only when losses is
    // given. Any other failure returns the status, with page, row and column added as context.
    if (!v.ok() && losses != nullptr && s.column->is_long_value() &&
        v.status().code() == StatusCode::kCorruption) {
      Loss l = LossFromStatus(LossKind::kLongValue, def.first_page,
                              where.data_page, where.data_row, v.status());
      // The recorded text reads, for example, "column 'Notes' of page 12 row 3 set to NULL: "
      // followed by the original message.
      l.what = "column '" + s.column->name + "' of page " +
               std::to_string(where.data_page) + " row " +
               std::to_string(where.data_row) + " set to NULL: " + l.what;
      losses->push_back(std::move(l));
      values.push_back(Value::Null());
      continue;
    }
    if (!v.ok()) {
      return v.status().WithContext("page " + std::to_string(where.data_page) +
                                    " row " + std::to_string(where.data_row) +
                                    " column '" + s.column->name + "'");
    }
    values.push_back(std::move(*v));
  }
  return values;
}

Status Database::ScanRows(const TableDef& def, const RowVisitor& visit,
                          LossList* losses, const ScanPageVisitor& on_page) {
  // The row callback can only return a bool, so the first decode error is kept in inner and
  // returned after ScanTable finishes.
  Status inner;
  HVQ_RETURN_IF_ERROR(ScanTable(
      *file_, def,
      [&](const RowLocation& loc, Bytes row) {
        auto values = DecodeRow(def, row, loc, losses);
        if (!values.ok()) {
          // A salvaging scan drops the whole row and records it against the scan position
          // (loc.page, loc.row). Returning true keeps the scan going.
          if (losses != nullptr &&
              values.status().code() == StatusCode::kCorruption) {
            losses->push_back(LossFromStatus(LossKind::kRow, def.first_page,
                                             loc.page, loc.row,
                                             values.status()));
            return true;
          }
          inner = values.status();
          return false;
        }
        // The visitor's result decides whether the scan continues. Stopping early still leaves
        // inner OK.
        return visit(loc, *values);
      },
      losses, on_page));
  // ScanTable's own errors were returned above, so this carries only a decode error that stopped
  // the scan.
  return inner;
}

}  // namespace hvq::jet

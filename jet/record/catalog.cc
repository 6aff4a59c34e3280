// Catalog reader: decodes the Id, ParentId, Name, Type and Flags columns of
// every live MSysObjects row.
#include "jet/record/catalog.h"

#include "jet/page/page_file.h"
#include "jet/record/row.h"
#include "jet/record/table_def.h"
#include "jet/record/table_scan.h"

namespace hvq::jet {

// Reads the catalog table's definition, finds the five needed columns by exact name, then scans
// the rows and decodes each one into a CatalogEntry.
Result<std::vector<CatalogEntry>> ReadCatalog(PageFile& file,
                                              LossList* losses) {
  HVQ_ASSIGN_OR_RETURN(TableDef def, ReadTableDef(file, kCatalogTdefPage));
  int id_col = -1, parent_col = -1, name_col = -1, type_col = -1,
      flags_col = -1;
  // Names are compared exactly; if a name appears twice, the last column with it wins.
  for (size_t i = 0; i < def.columns.size(); ++i) {
    const std::string& n = def.columns[i].name;
    if (n == "Id") id_col = static_cast<int>(i);
    if (n == "ParentId") parent_col = static_cast<int>(i);
    if (n == "Name") name_col = static_cast<int>(i);
    if (n == "Type") type_col = static_cast<int>(i);
    if (n == "Flags") flags_col = static_cast<int>(i);
  }
  if (id_col < 0 || parent_col < 0 || name_col < 0 || type_col < 0 ||
      flags_col < 0) {
    return Status::Corruption(
        "catalog table lacks one of Id, ParentId, Name, Type, Flags",
        kCatalogTdefPage, 0);
  }
  std::vector<CatalogEntry> out;
  Status inner;
  const uint16_t cp = file.header().code_page;
  // A row that cannot be decoded is dropped when salvaging.
  auto lose = [&](const RowLocation& loc, const Status& st) {
    // Without a loss list, or for an error other than corruption, the error is kept in inner and
    // the callback returns false; otherwise the row is recorded as a catalog-row loss and the
    // callback returns true.
    if (losses == nullptr || st.code() != StatusCode::kCorruption) {
      inner = st.WithContext("catalog row");
      return false;
    }
    Loss l = LossFromStatus(LossKind::kCatalogRow, kCatalogTdefPage, loc.page,
                            loc.row, st);
    l.table = "MSysObjects";
    losses->push_back(std::move(l));
    return true;
  };
  // Scan-level losses are gathered separately so they can be relabelled before they join losses.
  LossList scan_losses;
  HVQ_RETURN_IF_ERROR(ScanTable(
      file, def,
      [&](const RowLocation& loc, Bytes row) {
        // Text columns are decoded with the database code page cp.
        auto slices = CrackRow(file.format(), def, row, loc.data_page, 0);
        if (!slices.ok()) return lose(loc, slices.status());
        auto get = [&](int col) {
          return DecodeSlice(file, (*slices)[col], cp);
        };
        CatalogEntry e;
        // The first column that fails abandons the whole row, so a partly filled entry is never
        // added.
        for (int col : {id_col, parent_col, name_col, type_col, flags_col}) {
          auto v = get(col);
          if (!v.ok()) return lose(loc, v.status());
          if (col == id_col) e.id = static_cast<int32_t>(v->i);
          if (col == parent_col) e.parent_id = static_cast<int32_t>(v->i);
          if (col == name_col) e.name = v->s;
          if (col == type_col) e.type = static_cast<int>(v->i);
          if (col == flags_col) e.flags = static_cast<uint32_t>(v->i);
        }
        out.push_back(std::move(e));
        return true;
      },
      losses != nullptr ? &scan_losses : nullptr));
  // inner is checked after the scan, because the callback can report a failure only through it.
  HVQ_RETURN_IF_ERROR(inner);
  for (Loss& l : scan_losses) {
    // Generic row losses become catalog-row losses; others keep their kind, and all are tagged
    // with the table name.
    l.kind = l.kind == LossKind::kRow ? LossKind::kCatalogRow : l.kind;
    l.table = "MSysObjects";
    losses->push_back(std::move(l));
  }
  return out;
}

}  // namespace hvq::jet

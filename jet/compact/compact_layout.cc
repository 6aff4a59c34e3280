// The copy's table list and definition pages; see compact_layout.h.
#include "jet/compact/compact_layout.h"

#include <algorithm>
#include <utility>

#include "jet/compact/compact_salvage.h"
#include "jet/record/catalog.h"
#include "jet/record/table_def_writer.h"

namespace hvq::jet {
namespace {

// Reads the definition at `page` and counts the pages it needs in the copy.
Result<SourceTable> ReadSourceTable(CompactContext& ctx, uint32_t page,
                                    const std::string& name) {
  const Format& f = ctx.format();
  SourceTable t;
  t.name = name;
  std::vector<uint32_t> pages;
  Status st = ReadTableDefBytes(ctx.file(), page, &t.bytes, &pages);
  if (st.ok()) {
    auto def = ParseTableDef(f, page, t.bytes, ctx.code_page());
    if (def.ok()) {
      t.def = std::move(*def);
      t.def.pages = pages;
    } else {
      st = def.status();
    }
  }
  if (!st.ok()) {
    return st.WithContext("table '" + name + "' (definition page " +
                          std::to_string(page) + ")");
  }
  // The stored length names the definition's end; the parser's end is
  // the floor.
  const size_t stated = size_t{f.tdef_continuation_header_size} +
                        LoadU32Le(t.bytes.data() + f.tdef_length_offset);
  const size_t end = std::max<size_t>(t.def.layout.end, stated);
  if (end < t.bytes.size()) t.bytes.resize(end);
  HVQ_ASSIGN_OR_RETURN(t.page_count, DefinitionPageCount(f, t.bytes));
  return t;
}

}  // namespace

Result<uint32_t> DefinitionPageCount(const Format& f,
                                     const std::vector<uint8_t>& bytes) {
  uint32_t counted = 0;
  HVQ_ASSIGN_OR_RETURN(
      std::vector<TableDefPage> split,
      BuildTableDefPages(f, bytes, 0,
                         [&]() -> Result<uint32_t> { return ++counted; }));
  return static_cast<uint32_t>(split.size());
}

namespace {

// A definition no catalog row names is taken back only when it names
// column types a Jet 3/4 row holds (the catalog's tables are carried as
// they are: system tables may hold types readers skip).
Status CheckColumnTypes(const SourceTable& t) {
  for (const ColumnDef& c : t.def.columns) {
    const uint8_t type = static_cast<uint8_t>(c.type);
    const bool known = (type >= static_cast<uint8_t>(ColumnType::kBool) &&
                        type <= static_cast<uint8_t>(ColumnType::kMemo)) ||
                       c.type == ColumnType::kGuid ||
                       c.type == ColumnType::kNumeric;
    if (!known) {
      return Status::Corruption(
          "column '" + c.name + "' has unknown type " + std::to_string(type),
          t.def.first_page, 0);
    }
  }
  return Status::Ok();
}

// A column type no Access format has (0, or past the last ACE type) is a
// damaged definition: its rows could not be decoded in the copy.
Status CheckNoForeignTypes(const SourceTable& t) {
  for (const ColumnDef& c : t.def.columns) {
    const uint8_t type = static_cast<uint8_t>(c.type);
    if (type == 0 || type > static_cast<uint8_t>(ColumnType::kBigInt)) {
      return Status::Corruption("column '" + c.name + "' has type " +
                                    std::to_string(type) +
                                    ", which no Access format has",
                                t.def.first_page, 0);
    }
  }
  return Status::Ok();
}

// The Id of the container the catalog's tables sit in.
int32_t TablesContainer(const std::vector<CatalogEntry>& catalog) {
  for (const CatalogEntry& e : catalog) {
    if (e.is_table() && e.tdef_page() == kCatalogTdefPage) return e.parent_id;
  }
  for (const CatalogEntry& e : catalog) {
    if (e.is_table()) return e.parent_id;
  }
  return 0;
}

// Definitions no catalog row names, after catalog damage.
Status AddOrphans(CompactContext& ctx, CompactLayout* layout) {
  std::set<uint32_t> known(layout->dropped);
  for (const SourceTable& t : layout->tables) {
    known.insert(t.def.pages.begin(), t.def.pages.end());
    known.insert(t.def.first_page);
  }
  const int32_t parent = TablesContainer(ctx.db().catalog());
  for (uint32_t page : FindOrphanDefinitions(ctx, known)) {
    const std::string name = kRecoveredPrefix + std::to_string(page);
    auto t = ReadSourceTable(ctx, page, name);
    if (!t.ok()) continue;
    if (Status st = CheckColumnTypes(*t); !st.ok()) {
      Loss l = LossFromStatus(LossKind::kTable, page, page, kNoRow, st);
      l.table = name;
      l.what = "a definition no catalog row names is not carried: " + l.what;
      ctx.RecordLoss(std::move(l));
      continue;
    }
    CatalogEntry e;
    e.id = static_cast<int32_t>(page);
    e.parent_id = parent;
    e.name = name;
    e.type = kObjectTypeTable;
    layout->added.push_back(e);
    layout->tables.push_back(std::move(*t));
  }
  return Status::Ok();
}

}  // namespace

Result<CompactLayout> PlanLayout(CompactContext& ctx, bool error_table) {
  // The catalog is MSysObjects even when its own row is lost (its Id
  // columns are remapped by that name).
  std::map<uint32_t, std::string> names;
  for (const CatalogEntry& e : ctx.db().catalog()) {
    if (!e.is_table()) continue;
    auto [it, fresh] = names.emplace(e.tdef_page(), e.name);
    if (!fresh && it->second.empty()) it->second = e.name;
  }
  if (names.emplace(kCatalogTdefPage, "MSysObjects").first->second.empty()) {
    names[kCatalogTdefPage] = "MSysObjects";
  }
  CompactLayout layout;
  for (const auto& [page, name] : names) {
    auto t = ReadSourceTable(ctx, page, name);
    if (t.ok() && ctx.salvaging() && page != kCatalogTdefPage) {
      if (Status st = CheckNoForeignTypes(*t); !st.ok()) t = st;
    }
    if (!t.ok() && ctx.salvaging() && page != kCatalogTdefPage &&
        t.status().code() == StatusCode::kCorruption) {
      Loss l = LossFromStatus(LossKind::kTable, page, page, kNoRow, t.status());
      l.table = name;
      ctx.RecordLoss(std::move(l));
      layout.dropped.insert(page);
      continue;
    }
    HVQ_RETURN_IF_ERROR(t.status());
    layout.tables.push_back(std::move(*t));
  }
  if (ctx.salvaging() && !ctx.db().open_losses().empty()) {
    HVQ_RETURN_IF_ERROR(AddOrphans(ctx, &layout));
    std::sort(layout.tables.begin(), layout.tables.end(),
              [](const SourceTable& a, const SourceTable& b) {
                return a.def.first_page < b.def.first_page;
              });
  }
  if (error_table) {
    HVQ_ASSIGN_OR_RETURN(SourceTable t,
                         CompactErrorTable(ctx.format(), ctx.code_page()));
    CatalogEntry e;
    e.id = static_cast<int32_t>(kCompactErrorSourcePage);
    e.parent_id = TablesContainer(ctx.db().catalog());
    e.name = kCompactErrorTable;
    e.type = kObjectTypeTable;
    e.flags = 0x80000000u;
    layout.added.push_back(e);
    layout.tables.push_back(std::move(t));
  }
  // The catalog's definition stays on page 2 (it sorts first).
  for (SourceTable& t : layout.tables) {
    HVQ_ASSIGN_OR_RETURN(t.new_first, ctx.Allocate());
    for (uint32_t k = 1; k < t.page_count; ++k) {
      HVQ_RETURN_IF_ERROR(ctx.Allocate().status());
    }
    layout.page_map[t.def.first_page] = t.new_first;
    if (t.new_first != t.def.first_page) ++ctx.stats().tables_renumbered;
  }
  return layout;
}

}  // namespace hvq::jet

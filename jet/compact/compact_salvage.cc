// Salvage additions to the copy; see compact_salvage.h.
#include "jet/compact/compact_salvage.h"

#include <algorithm>

#include "jet/record/long_value_writer.h"
#include "jet/record/row.h"
#include "jet/record/row_writer.h"
#include "jet/record/table_def_writer.h"
#include "jet/record/usage_map.h"

namespace hvq::jet {
namespace {

// Set on every column MakeColumn builds, together with the nullable flag.
constexpr uint8_t kFlagUpdatable = 0x10;
// Longest description kept (characters): the row stays well inside a page.
constexpr size_t kMaxDescription = 900;

// A Long column is fixed: its length is forced to 4, whatever `length` says, and it sits at
// *fixed_offset, which then advances by 4. Every other type takes the next variable index and the
// given length. In CompactErrorTable, ErrorCode lands at offset 0 and leaves fixed at 4, and the
// other three columns take variable indexes 0, 1 and 2, leaving var at 3.
ColumnDef MakeColumn(const Format& f, ColumnType type, const std::string& name,
                     uint16_t number, uint16_t length, uint16_t* fixed_offset,
                     uint16_t* var_index) {
  ColumnDef c;
  c.type = type;
  c.name = name;
  c.number = number;
  c.flags = kFlagUpdatable | kColumnFlagNullable;
  if (type == ColumnType::kLong) {
    c.flags |= kColumnFlagFixed;
    c.length = 4;
    c.fixed_offset = *fixed_offset;
    *fixed_offset += 4;
  } else {
    c.var_index = (*var_index)++;
    c.length = length;
  }
  // Only text columns get the text extras; the code page is set only when the format has a column
  // code-page offset.
  if (c.is_text() && f.text_encoding == TextEncoding::kUcs2) {
    c.ext_flags |= kColumnExtFlagCompressedUnicode;
  }
  if (c.is_text()) c.sort_order = 0x409;
  if (c.is_text() && f.column_code_page_offset != 0) c.code_page = 1252;
  return c;
}

// A row field for `value` in `column`; memo values are stored inline.
Result<RowField> Field(const Format& f, const ColumnDef& column,
                       const Value& value, uint16_t code_page) {
  // NULL becomes an empty field. Other values go through the ordinary field encoder, except
  // long-value columns, whose text is stored inline.
  if (value.is_null()) return RowField{};
  TextOptions text;
  text.code_page = code_page;
  if (!column.is_long_value()) {
    return EncodeFieldValue(f, column, value, text);
  }
  const std::vector<uint8_t> bytes =
      EncodeTextBytes(f, value.s, true, code_page);
  // Both page callbacks fail with Internal, so any attempt to reach a page comes back as an error
  // instead of allocating or writing one.
  LongValueWriter inline_only(
      f,
      []() -> Result<uint32_t> {
        return Status::Internal("inline value needs no page");
      },
      [](uint32_t, Bytes) { return Status::Internal("no page to write"); });
  return inline_only.Store(bytes, LongValueStorage::kInline);
}

// `values` needs an entry for every column of `def`; the first field that fails to encode ends the
// row.
Result<std::vector<uint8_t>> EncodeValues(const Format& f, const TableDef& def,
                                          const std::vector<Value>& values,
                                          uint16_t code_page) {
  std::vector<RowField> fields;
  for (size_t i = 0; i < def.columns.size(); ++i) {
    HVQ_ASSIGN_OR_RETURN(RowField field,
                         Field(f, def.columns[i], values[i], code_page));
    fields.push_back(std::move(field));
  }
  return EncodeRow(f, def, fields);
}

// Text cut to `chars` characters (UTF-8 aware).
std::string Cut(const std::string& s, size_t chars) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen++ == chars) return s.substr(0, i);
  }
  return s;
}

}  // namespace

// If the global usage map cannot be read, no page counts as free and every page is examined.
std::vector<uint32_t> FindOrphanDefinitions(CompactContext& ctx,
                                            const std::set<uint32_t>& known) {
  PageFile& file = ctx.file();
  std::set<uint32_t> free_pages;
  if (auto global = ReadGlobalUsage(file); global.ok()) {
    free_pages.insert(global->free_pages.begin(), global->free_pages.end());
  }
  std::set<uint32_t> taken = known;
  std::vector<uint32_t> found;
  // A page qualifies only if its first byte marks a table definition and the definition reads. All
  // its pages then count as taken, so continuation pages met later are skipped.
  for (uint32_t pn = kCatalogTdefPage + 1; pn < file.page_count(); ++pn) {
    if (taken.count(pn) || free_pages.count(pn)) continue;
    auto page = file.GetPage(pn);
    if (!page.ok() ||
        (**page)[0] != static_cast<uint8_t>(PageType::kTableDef)) {
      continue;
    }
    auto def = ReadTableDef(file, pn);
    if (!def.ok()) continue;
    taken.insert(def->pages.begin(), def->pages.end());
    found.push_back(pn);
  }
  // A continuation page met before its first page was taken as a start;
  // drop starts that another found definition continues into.
  std::vector<uint32_t> out;
  // Rereads every other found definition for each candidate, so the cost grows with the square of
  // the number found. Only pages after a definition's first can mark a continuation.
  for (uint32_t pn : found) {
    bool continuation = false;
    for (uint32_t other : found) {
      if (other == pn) continue;
      auto def = ReadTableDef(file, other);
      if (def.ok() && std::find(def->pages.begin() + 1, def->pages.end(), pn) !=
                          def->pages.end()) {
        continuation = true;
      }
    }
    if (!continuation) out.push_back(pn);
  }
  return out;
}

// ErrorTable gets 510 bytes under UCS-2 (255 two-byte characters) and 255 otherwise, matching the
// 255-character cut in CompactErrorRow.
Result<SourceTable> CompactErrorTable(const Format& f, uint16_t code_page) {
  TableDef d;
  d.version = f.version;
  d.first_page = kCompactErrorSourcePage;
  d.table_type = kTableTypeSystem;
  d.autonumber_flag = 1;
  uint16_t fixed = 0, var = 0;
  const bool ucs2 = f.text_encoding == TextEncoding::kUcs2;
  d.columns.push_back(
      MakeColumn(f, ColumnType::kLong, "ErrorCode", 0, 4, &fixed, &var));
  d.columns.push_back(
      MakeColumn(f, ColumnType::kMemo, "ErrorDescription", 1, 0, &fixed, &var));
  d.columns.push_back(
      MakeColumn(f, ColumnType::kBinary, "ErrorRecid", 2, 255, &fixed, &var));
  d.columns.push_back(MakeColumn(f, ColumnType::kText, "ErrorTable", 3,
                                 ucs2 ? 510 : 255, &fixed, &var));
  d.max_columns = 4;
  d.var_column_count = var;
  // Placeholders: the copy patches every map pointer that is set.
  d.owned_pages = RowPointer{1, 0};
  d.free_pages = RowPointer{1, 0};
  d.var_column_usage.push_back(
      VarColumnUsage{1, RowPointer{1, 0}, RowPointer{1, 0}});
  SourceTable t;
  t.name = kCompactErrorTable;
  // The definition is encoded and then parsed back, so t.def is what a reader of these bytes would
  // see.
  HVQ_ASSIGN_OR_RETURN(t.bytes, EncodeTableDefBytes(f, d, code_page));
  HVQ_ASSIGN_OR_RETURN(
      t.def, ParseTableDef(f, kCompactErrorSourcePage, t.bytes, code_page));
  HVQ_ASSIGN_OR_RETURN(t.page_count, DefinitionPageCount(f, t.bytes));
  return t;
}

Result<std::vector<uint8_t>> CompactErrorRow(const Format& f,
                                             const TableDef& def,
                                             uint16_t code_page,
                                             const Loss& loss) {
  // Columns are matched by name, so their order does not matter. A column with any other name
  // stays NULL.
  std::vector<Value> values(def.columns.size());
  for (size_t i = 0; i < def.columns.size(); ++i) {
    const std::string& n = def.columns[i].name;
    if (n == "ErrorCode") {
      // The stored code is the loss kind's enum value plus one, so the first kind is stored as 1.
      values[i] = Value::Int(static_cast<int>(loss.kind) + 1);
    } else if (n == "ErrorDescription") {
      values[i] = Value::Text(Cut(loss.Describe(), kMaxDescription));
    } else if (n == "ErrorRecid" && loss.row != kNoRow) {
      std::string recid(4, '\0');
      StoreU32Le(reinterpret_cast<uint8_t*>(recid.data()),
                 RowPointer{loss.page, static_cast<uint8_t>(loss.row)}.ToU32());
      values[i].kind = Value::Kind::kBinary;
      values[i].s = recid;
    } else if (n == "ErrorTable") {
      values[i] = Value::Text(Cut(loss.table, 255));
    }
  }
  return EncodeValues(f, def, values, code_page);
}

Result<std::vector<uint8_t>> CatalogTableRow(PageFile& file,
                                             const TableDef& catalog_def,
                                             uint16_t code_page,
                                             const CatalogEntry& entry,
                                             double date) {
  const Format& f = file.format();
  std::vector<Value> values(catalog_def.columns.size());
  for (size_t i = 0; i < catalog_def.columns.size(); ++i) {
    const std::string& n = catalog_def.columns[i].name;
    if (n == "Id") values[i] = Value::Int(entry.id);
    if (n == "ParentId") values[i] = Value::Int(entry.parent_id);
    if (n == "Name") values[i] = Value::Text(entry.name);
    if (n == "Type") values[i] = Value::Int(entry.type);
    // Flags is reinterpreted as a signed 32-bit value to fit a Long column.
    if (n == "Flags") {
      values[i] = Value::Int(static_cast<int32_t>(entry.flags));
    }
    if (n == "DateCreate" || n == "DateUpdate") {
      values[i].kind = Value::Kind::kDateTime;
      values[i].d = date;
    }
  }
  // Every column with an unmatched name stays NULL.
  auto row = EncodeValues(f, catalog_def, values, code_page);
  // The catalog's definition must hold the row as written: a damaged one
  // that reads it back otherwise leaves nothing to name the table by.
  bool sound = row.ok();
  if (sound) {
    auto slices = CrackRow(f, catalog_def, *row, 0, 0);
    sound = slices.ok();
    // When cracking fails, sound is false, so the loop never dereferences the failed result. NULL
    // values are not compared.
    for (size_t i = 0; sound && i < slices->size(); ++i) {
      if (values[i].is_null()) continue;
      auto v = DecodeSlice(file, (*slices)[i], code_page);
      // Each decoded value must equal the one written; one mismatch makes the whole definition
      // count as damaged.
      sound = v.ok() && *v == values[i];
    }
  }
  if (!sound) {
    return Status::Corruption(
        "the catalog's definition is damaged: the catalog row of '" +
            entry.name + "' does not read back under it",
        kCatalogTdefPage, 0);
  }
  return row;
}

}  // namespace hvq::jet

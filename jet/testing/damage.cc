// Seeded damage and ideal salvage sets. See damage.h.
#include "jet/testing/damage.h"

#include <algorithm>
#include <random>

#include "jet/db/database.h"
#include "jet/record/data_page.h"
#include "jet/record/long_value.h"
#include "jet/record/row.h"
#include "jet/record/table_def.h"
#include "jet/record/value.h"

namespace hvq::jet::testing {
namespace {

// Linear search; the page lists it is used on are short.
bool Contains(const std::vector<uint32_t>& v, uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Reads one table's rows and where they and their long values sit.
Status SurveyRows(Database& db, const TableDef& def, SurveyTable* t) {
  PageFile& file = db.pages();
  std::set<uint32_t> data_pages;
  // The scan callback can only answer true or false, so a decode error is kept here and returned
  // after the scan ends.
  Status inner;
  HVQ_RETURN_IF_ERROR(
      db.ScanRawRows(def, [&](const RowLocation& loc, Bytes bytes) {
        auto values = db.DecodeRow(def, bytes, loc);
        // CrackRow yields one slice per column, in the same order as the decoded values, so index
        // c names the same column in both.
        auto slices = CrackRow(db.format(), def, bytes, loc.data_page, 0);
        if (!values.ok() || !slices.ok()) {
          inner = values.ok() ? slices.status() : values.status();
          return false;
        }
        SurveyRow r;
        r.loc = loc;
        for (size_t c = 0; c < values->size(); ++c) {
          const Value& v = (*values)[c];
          r.values.push_back(ValueText(v));
          std::vector<uint32_t> pages;
          const ColumnSlice& s = (*slices)[c];
          // Columns that are absent or not long values get an empty page list, so lv_pages keeps
          // one entry per column, lined up with values.
          if (s.present && s.column->is_long_value()) {
            auto rows = LongValueRows(file, s.data);
            // A chain that cannot be read is recorded with no pages instead of failing the whole
            // survey.
            if (rows.ok()) {
              for (const RowPointer& p : *rows) pages.push_back(p.page);
            }
          }
          r.lv_pages.push_back(std::move(pages));
        }
        // A row whose slot and bytes sit on different pages adds both, so damage to either page
        // can count against the table.
        data_pages.insert(loc.page);
        data_pages.insert(loc.data_page);
        t->rows.push_back(std::move(r));
        return true;
      }));
  HVQ_RETURN_IF_ERROR(inner);
  // The set hands back the pages sorted and without repeats.
  t->data_pages.assign(data_pages.begin(), data_pages.end());
  return Status::Ok();
}

// Where each catalog entry's row sits, by the entry's tdef page.
Result<std::map<uint32_t, RowLocation>> CatalogRows(Database& db) {
  HVQ_ASSIGN_OR_RETURN(TableDef def, db.ReadTableDef(kCatalogTdefPage));
  size_t id = 0, type = 0;
  for (size_t i = 0; i < def.columns.size(); ++i) {
    if (def.columns[i].name == "Id") id = i;
    if (def.columns[i].name == "Type") type = i;
  }
  std::map<uint32_t, RowLocation> out;
  HVQ_RETURN_IF_ERROR(db.ScanRows(
      def, [&](const RowLocation& loc, const std::vector<Value>& v) {
        // Only table objects are kept, and the key is the low 24 bits of Id, which SurveyImage
        // looks up by tdef page.
        if (v[type].i == kObjectTypeTable) {
          out[static_cast<uint32_t>(v[id].i) & 0x00FFFFFF] = loc;
        }
        return true;
      }));
  return out;
}

// Start offset, within the image, of the slot `row` of page `page`.
Result<size_t> SlotOffset(PageFile& file, uint32_t page, uint8_t row,
                          size_t* row_start) {
  HVQ_ASSIGN_OR_RETURN(PageRef p, file.GetPage(page));
  HVQ_ASSIGN_OR_RETURN(DataPage dp, ParseDataPage(file.format(), page, *p));
  // A slot number past the page's row table is NotFound, so callers never write outside it.
  if (row >= dp.rows.size()) return Status::NotFound("no such slot");
  const size_t base = size_t{page} * file.page_size();
  if (row_start != nullptr) *row_start = base + dp.rows[row].start;
  // Returns the offset of the row's two-byte slot entry; for page 5 of 4096-byte pages and row 2
  // that is 20480 + data_row_table_offset + 4.
  return base + file.format().data_row_table_offset + 2 * size_t{row};
}

// Holds a private copy of the healthy image, applies one seeded kind of damage to it, records
// which pages, slots, tables and values that damage removes, and from those records builds the set
// of rows an ideal salvage would recover.
class Damager {
 public:
  Damager(const std::vector<uint8_t>& healthy, const Survey& survey,
          DamageKind kind, uint64_t seed)
      : survey_(survey), rng_(seed * 7919 + static_cast<uint64_t>(kind)) {
    c_.kind = kind;
    c_.image = healthy;
  }

  Result<DamageCase> Make();

 private:
  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    // Uniform pick; v must not be empty, as the callers check first.
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng_)];
  }
  uint8_t* PageAt(uint32_t page) {
    return c_.image.data() + size_t{page} * survey_.page_size;
  }
  void Zero(uint32_t page) { std::fill_n(PageAt(page), survey_.page_size, 0); }
  // Fills the page with random bytes, then redraws the first byte until it differs from the data
  // page type, so the garbled page cannot pass as a data page by its type byte.
  void Garble(uint32_t page) {
    uint8_t* p = PageAt(page);
    for (uint32_t i = 0; i < survey_.page_size; ++i) p[i] = Byte();
    while (p[0] == static_cast<uint8_t>(PageType::kData)) p[0] = Byte();
  }
  uint8_t Byte() {
    return static_cast<uint8_t>(
        std::uniform_int_distribution<int>(0, 255)(rng_));
  }
  // Tables (by index into survey_.tables) with at least one live row.
  std::vector<size_t> TablesWithRows() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < survey_.tables.size(); ++i) {
      if (!survey_.tables[i].rows.empty()) out.push_back(i);
    }
    return out;
  }
  Status BadRowOffset();
  Status LoopLongValue();
  Status BadCatalogRow();
  Status DuplicateKey();
  Status NoMemoMap();
  Status Apply();
  void ComputeIdeal();

  // A reference: the Survey must outlive the Damager.
  const Survey& survey_;
  std::mt19937_64 rng_;
  DamageCase c_;
  std::vector<uint32_t> damaged_pages_;    // every byte of these is gone
  std::vector<RowPointer> damaged_slots_;  // slots whose offset is gone
  // tdef pages of tables whose definition is destroyed; ComputeIdeal drops their rows entirely.
  std::vector<uint32_t> lost_tables_;
  uint32_t cut_pages_ = 0;  // != 0: pages from here on are gone
  // Values damaged without their pages being gone (row, column).
  std::vector<std::pair<const SurveyRow*, size_t>> nulled_;
  const SurveyRow* duplicate_ = nullptr;  // a row that repeats a key
};

// Opens the image to find where the slot entry of a random live row sits, then writes over that
// slot entry.
Status Damager::BadRowOffset() {
  auto db = Database::OpenBytes(c_.image, {});
  HVQ_RETURN_IF_ERROR(db.status());
  const std::vector<size_t> tables = TablesWithRows();
  if (tables.empty()) return Status::NotFound("no rows");
  const SurveyTable& t = survey_.tables[Pick(tables)];
  const SurveyRow& r = Pick(t.rows);
  HVQ_ASSIGN_OR_RETURN(
      size_t at, SlotOffset((*db)->pages(), r.loc.page, r.loc.row, nullptr));
  const uint16_t raw = LoadU16Le(c_.image.data() + at);
  // Keeps the top three bits of the stored slot word and replaces the rest with 3, an offset that
  // lands inside the page header.
  StoreU16Le(c_.image.data() + at, static_cast<uint16_t>((raw & 0xE000) | 3));
  // ComputeIdeal loses this slot and also the one after it.
  damaged_slots_.push_back({r.loc.page, r.loc.row});
  c_.what = "row offset of page " + std::to_string(r.loc.page) + " row " +
            std::to_string(r.loc.row) + " of '" + t.name + "' set to 3";
  return Status::Ok();
}

Status Damager::LoopLongValue() {
  struct Chain {
    const SurveyTable* table;
    const SurveyRow* row;
    size_t column;
  };
  std::vector<Chain> chains;
  for (const SurveyTable& t : survey_.tables) {
    for (const SurveyRow& r : t.rows) {
      for (size_t c = 0; c < r.lv_pages.size(); ++c) {
        // Only chains spanning more than one row pointer are eligible, so a loop back to the first
        // row still leaves a chain that does not end.
        if (r.lv_pages[c].size() > 1) chains.push_back({&t, &r, c});
      }
    }
  }
  if (chains.empty()) return Status::NotFound("no long value chains");
  const Chain& chain = Pick(chains);
  const SurveyRow& r = *chain.row;
  auto db = Database::OpenBytes(c_.image, {});
  HVQ_RETURN_IF_ERROR(db.status());
  HVQ_ASSIGN_OR_RETURN(TableDef def,
                       (*db)->ReadTableDef(chain.table->tdef_page));
  HVQ_ASSIGN_OR_RETURN(PageRef page, (*db)->pages().GetPage(r.loc.data_page));
  HVQ_ASSIGN_OR_RETURN(DataPage dp,
                       ParseDataPage((*db)->format(), r.loc.data_page, *page));
  // The row's stored bytes are read again from the image so the long value reference can be parsed
  // from its column slice.
  HVQ_ASSIGN_OR_RETURN(Bytes bytes, dp.RowBytes(*page, r.loc.data_row));
  HVQ_ASSIGN_OR_RETURN(
      std::vector<ColumnSlice> slices,
      CrackRow((*db)->format(), def, bytes, r.loc.data_page, 0));
  HVQ_ASSIGN_OR_RETURN(LongValueRef ref,
                       ParseLongValueRef(slices[chain.column].data));
  // The first chain row starts with the pointer to the next: aim it at
  // the row itself.
  size_t start = 0;
  HVQ_RETURN_IF_ERROR(
      SlotOffset((*db)->pages(), ref.pointer.page, ref.pointer.row, &start)
          .status());
  // The first chain row's next pointer is overwritten with that row's own address, so following
  // the chain returns to the same row.
  StoreU32Le(c_.image.data() + start, ref.pointer.ToU32());
  // The row itself survives; only this column's value is expected to come back null.
  nulled_.emplace_back(&r, chain.column);
  c_.what = "memo chain of '" + chain.table->name + "' page " +
            std::to_string(r.loc.page) + " row " + std::to_string(r.loc.row) +
            " loops at page " + std::to_string(ref.pointer.page);
  return Status::Ok();
}

Status Damager::BadCatalogRow() {
  auto db = Database::OpenBytes(c_.image, {});
  HVQ_RETURN_IF_ERROR(db.status());
  const bool self = c_.kind == DamageKind::kBadCatalogSelfRow;
  const SurveyTable* t = self ? nullptr : &Pick(survey_.tables);
  const RowLocation& where = self ? survey_.catalog_self_row : t->catalog_row;
  // A table with no catalog entry gets a default RowLocation from the map lookup in SurveyImage,
  // and page 0 marks that case.
  if (where.page == 0) return Status::NotFound("no catalog row");
  HVQ_ASSIGN_OR_RETURN(
      size_t at, SlotOffset((*db)->pages(), where.page, where.row, nullptr));
  const uint16_t raw = LoadU16Le(c_.image.data() + at);
  // Nothing is recorded for ComputeIdeal, so the ideal set stays the full healthy one.
  StoreU16Le(c_.image.data() + at, static_cast<uint16_t>((raw & 0xE000) | 3));
  c_.what = "catalog row of '" + (self ? std::string("MSysObjects") : t->name) +
            "' (page " + std::to_string(where.page) + " row " +
            std::to_string(where.row) + ") offset set to 3";
  return Status::Ok();
}

// Takes the first table with two or more rows and a unique one-column index on a Long column, and
// copies an earlier row's key into a later row.
Status Damager::DuplicateKey() {
  auto db = Database::OpenBytes(c_.image, {});
  HVQ_RETURN_IF_ERROR(db.status());
  const Format& f = (*db)->format();
  for (const size_t ti : TablesWithRows()) {
    const SurveyTable& t = survey_.tables[ti];
    if (t.rows.size() < 2) continue;
    HVQ_ASSIGN_OR_RETURN(TableDef def, (*db)->ReadTableDef(t.tdef_page));
    const ColumnDef* key = nullptr;
    for (const RealIndexDef& ix : def.real_indexes) {
      if (!ix.unique() || ix.columns.size() != 1) continue;
      const ColumnDef* c = def.FindColumn(ix.columns[0].column_number);
      // If several such indexes exist, the last one in the list wins.
      if (c != nullptr && c->type == ColumnType::kLong) key = c;
    }
    if (key == nullptr) continue;
    // Rows in storage order; a later one takes an earlier one's key.
    std::vector<const SurveyRow*> rows;
    for (const SurveyRow& r : t.rows) {
      // Only rows whose bytes sit in their own slot are used, so the key offset below is read from
      // the right place.
      if (r.loc.page == r.loc.data_page && r.loc.row == r.loc.data_row) {
        rows.push_back(&r);
      }
    }
    if (rows.size() < 2) continue;
    std::sort(rows.begin(), rows.end(),
              [](const SurveyRow* a, const SurveyRow* b) {
                return std::make_pair(a->loc.page, a->loc.row) <
                       std::make_pair(b->loc.page, b->loc.row);
              });
    // later is in [1, n-1] and earlier in [0, later-1]; with 3 rows, later = 2 lets earlier be 0
    // or 1, so earlier always comes first in storage.
    const size_t later =
        1 + std::uniform_int_distribution<size_t>(0, rows.size() - 2)(rng_);
    const size_t earlier =
        std::uniform_int_distribution<size_t>(0, later - 1)(rng_);
    // The key lies after the row's leading count field (2 bytes for Jet4, 1 otherwise) at the
    // column's fixed_offset.
    const size_t count_size = f.version == JetVersion::kJet4 ? 2 : 1;
    size_t at[2];
    for (int k = 0; k < 2; ++k) {
      const SurveyRow& r = *rows[k == 0 ? earlier : later];
      size_t start = 0;
      HVQ_RETURN_IF_ERROR(
          SlotOffset((*db)->pages(), r.loc.page, r.loc.row, &start).status());
      at[k] = start + count_size + key->fixed_offset;
    }
    // Four bytes, the width of a Long, are copied from the earlier row's key onto the later row's
    // key.
    std::copy_n(c_.image.data() + at[0], 4, c_.image.data() + at[1]);
    // Only the later row is dropped from the ideal; the earlier one keeps its key.
    duplicate_ = rows[later];
    c_.what = "row at page " + std::to_string(rows[later]->loc.page) + " row " +
              std::to_string(rows[later]->loc.row) + " of '" + t.name +
              "' takes the key of page " +
              std::to_string(rows[earlier]->loc.page) + " row " +
              std::to_string(rows[earlier]->loc.row);
    return Status::Ok();
  }
  return Status::NotFound("no unique Long key");
}

Status Damager::NoMemoMap() {
  auto db = Database::OpenBytes(c_.image, {});
  HVQ_RETURN_IF_ERROR(db.status());
  for (const SurveyTable& t : survey_.tables) {
    HVQ_ASSIGN_OR_RETURN(TableDef def, (*db)->ReadTableDef(t.tdef_page));
    if (def.var_column_usage.empty()) continue;
    // Zeroes the four bytes just after the first two bytes of the var_column_usage area, and only
    // when they fall on the first definition page.
    const size_t at = def.layout.var_column_usage + 2;
    if (at + 4 > survey_.page_size) continue;  // not on the first page
    StoreU32Le(PageAt(t.tdef_page) + at, 0);
    // The ideal is left unchanged, so salvage is expected to recover every row.
    c_.what = "memo map pointer of '" + t.name + "' zeroed";
    return Status::Ok();
  }
  return Status::NotFound("no memo columns");
}

Status Damager::Apply() {
  const std::vector<size_t> with_rows = TablesWithRows();
  switch (c_.kind) {
    case DamageKind::kZeroDataPage:
    case DamageKind::kGarbleDataPage: {
      if (with_rows.empty()) return Status::NotFound("no rows");
      const SurveyTable& t = survey_.tables[Pick(with_rows)];
      const uint32_t page = Pick(t.data_pages);
      const bool zero = c_.kind == DamageKind::kZeroDataPage;
      // Both forms lose every row and long value stored on the page.
      zero ? Zero(page) : Garble(page);
      damaged_pages_.push_back(page);
      c_.what = std::string(zero ? "zeroed" : "garbled") + " data page " +
                std::to_string(page) + " of '" + t.name + "'";
      return Status::Ok();
    }
    case DamageKind::kZeroRowArea: {
      // A zeroed sector under the rows: the slots still name extents, and
      // every row there reads as zeros.
      if (with_rows.empty()) return Status::NotFound("no rows");
      const SurveyTable& t = survey_.tables[Pick(with_rows)];
      const uint32_t page = Pick(t.data_pages);
      const Format& f = FormatFor(
          survey_.page_size == 2048 ? JetVersion::kJet3 : JetVersion::kJet4);
      uint8_t* p = PageAt(page);
      const size_t rows = LoadU16Le(p + f.data_row_count_offset);
      // Keeps the header and the row table and zeroes all that follows; with 3 rows zeroing starts
      // at data_row_table_offset + 6.
      const size_t area = f.data_row_table_offset + 2 * rows;
      if (area >= survey_.page_size) return Status::NotFound("no row area");
      std::fill(p + area, p + survey_.page_size, uint8_t{0});
      damaged_pages_.push_back(page);
      c_.what = "zeroed the rows of data page " + std::to_string(page) +
                " of '" + t.name + "'";
      return Status::Ok();
    }
    case DamageKind::kForeignOwner: {
      if (with_rows.empty() || survey_.tables.size() < 2) {
        return Status::NotFound("needs two tables");
      }
      const size_t ti = Pick(with_rows);
      const SurveyTable& t = survey_.tables[ti];
      const SurveyTable& other =
          survey_.tables[(ti + 1) % survey_.tables.size()];
      const uint32_t page = Pick(t.data_pages);
      const Format& f = FormatFor(
          survey_.page_size == 2048 ? JetVersion::kJet3 : JetVersion::kJet4);
      // The page's owner field now names the next table, wrapping round to the first; nothing is
      // recorded, so the ideal keeps these rows.
      StoreU32Le(PageAt(page) + f.data_tdef_offset, other.tdef_page);
      c_.what = "data page " + std::to_string(page) + " of '" + t.name +
                "' says it belongs to '" + other.name + "'";
      return Status::Ok();
    }
    case DamageKind::kBadRowOffset:
      return BadRowOffset();
    case DamageKind::kZeroLongValue:
    case DamageKind::kGarbleLongValue: {
      std::set<uint32_t> lv;
      for (const SurveyTable& t : survey_.tables) {
        for (const SurveyRow& r : t.rows) {
          for (const auto& pages : r.lv_pages)
            lv.insert(pages.begin(), pages.end());
        }
      }
      if (lv.empty()) return Status::NotFound("no memo pages");
      // The set is copied to a vector only because Pick takes one.
      const uint32_t page = Pick(std::vector<uint32_t>(lv.begin(), lv.end()));
      const bool zero = c_.kind == DamageKind::kZeroLongValue;
      zero ? Zero(page) : Garble(page);
      damaged_pages_.push_back(page);
      c_.what = std::string(zero ? "zeroed" : "garbled") + " memo page " +
                std::to_string(page);
      return Status::Ok();
    }
    case DamageKind::kLoopLongValue:
      return LoopLongValue();
    case DamageKind::kZeroIndexPage: {
      std::vector<uint32_t> roots;
      for (const SurveyTable& t : survey_.tables) {
        roots.insert(roots.end(), t.index_roots.begin(), t.index_roots.end());
      }
      if (roots.empty()) return Status::NotFound("no indexes");
      const uint32_t page = Pick(roots);
      // Index pages hold no row data, so the ideal is unchanged.
      Zero(page);
      c_.what = "zeroed index page " + std::to_string(page);
      return Status::Ok();
    }
    case DamageKind::kCutFile: {
      const size_t size = c_.image.size() * 9 / 10;
      c_.image.resize(size);
      // Whole pages only: 7 pages of 4096 is 28672 bytes, cut to 25804, so cut_pages_ is 6 and the
      // partial page 6 counts as gone.
      cut_pages_ = static_cast<uint32_t>(size / survey_.page_size);
      c_.what = "file cut to " + std::to_string(size) + " bytes (" +
                std::to_string(cut_pages_) + " whole pages)";
      return Status::Ok();
    }
    case DamageKind::kBadCatalogRow:
    case DamageKind::kBadCatalogSelfRow:
      return BadCatalogRow();
    case DamageKind::kDuplicateKey:
      return DuplicateKey();
    case DamageKind::kNoMemoMap:
      return NoMemoMap();
    case DamageKind::kZeroTableDef: {
      const SurveyTable& t = Pick(survey_.tables);
      Zero(t.tdef_page);
      // Losing the definition loses the whole table from the ideal.
      lost_tables_.push_back(t.tdef_page);
      c_.what = "zeroed definition page " + std::to_string(t.tdef_page) +
                " of '" + t.name + "'";
      return Status::Ok();
    }
  }
  // Reached only for a value outside the listed kinds.
  return Status::Internal("unknown damage kind");
}

void Damager::ComputeIdeal() {
  // A cut_pages_ of 0 means the file was not cut.
  auto gone = [&](uint32_t page) {
    return Contains(damaged_pages_, page) ||
           (cut_pages_ != 0 && page >= cut_pages_);
  };
  // Slots whose extent is bounded by a damaged offset: the next slot.
  std::vector<RowPointer> lost_slots = damaged_slots_;
  for (const RowPointer& s : damaged_slots_) {
    lost_slots.push_back({s.page, static_cast<uint8_t>(s.row + 1)});
  }
  auto slot_lost = [&](uint32_t page, uint8_t row) {
    return std::find(lost_slots.begin(), lost_slots.end(),
                     RowPointer{page, row}) != lost_slots.end();
  };
  // original_rows counts every surveyed row, lost tables included.
  for (const SurveyTable& t : survey_.tables) {
    c_.original_rows += t.rows.size();
    bool table_lost = Contains(lost_tables_, t.tdef_page);
    for (uint32_t p : t.tdef_pages) table_lost = table_lost || gone(p);
    if (table_lost) continue;
    // Each table that survives gets an entry, even if all its rows are lost.
    std::multiset<std::string>& keep = c_.ideal[t.tdef_page];
    for (const SurveyRow& r : t.rows) {
      if (gone(r.loc.page) || gone(r.loc.data_page)) continue;
      if (&r == duplicate_) continue;
      if (slot_lost(r.loc.page, r.loc.row) ||
          slot_lost(r.loc.data_page, r.loc.data_row)) {
        continue;
      }
      std::vector<std::string> values = r.values;
      for (size_t col = 0; col < r.lv_pages.size(); ++col) {
        const std::vector<uint32_t>& pages = r.lv_pages[col];
        bool hit = false;
        // A long value is nulled if any of its pages is gone or the value was marked; "N" is the
        // text ValueText gives a null.
        for (uint32_t p : pages) hit = hit || gone(p);
        hit = hit || std::find(nulled_.begin(), nulled_.end(),
                               std::make_pair(&r, col)) != nulled_.end();
        if (hit) {
          values[col] = "N";
          ++c_.ideal_nulled_values;
        }
      }
      keep.insert(RowText(values));
      ++c_.ideal_rows;
    }
  }
}

// If the damage cannot be applied, its error is returned and no ideal is computed; c_ is moved
// out, so Make is called once.
Result<DamageCase> Damager::Make() {
  HVQ_RETURN_IF_ERROR(Apply());
  ComputeIdeal();
  return std::move(c_);
}

}  // namespace

// Human-readable names for reports; the final return covers values outside the enum.
std::string_view DamageKindName(DamageKind kind) {
  switch (kind) {
    case DamageKind::kZeroDataPage:
      return "zeroed data page";
    case DamageKind::kZeroRowArea:
      return "zeroed rows of a data page";
    case DamageKind::kGarbleDataPage:
      return "garbled data page";
    case DamageKind::kForeignOwner:
      return "data page owned by another table";
    case DamageKind::kBadRowOffset:
      return "bad row offset";
    case DamageKind::kZeroLongValue:
      return "zeroed memo page";
    case DamageKind::kGarbleLongValue:
      return "garbled memo page";
    case DamageKind::kLoopLongValue:
      return "looping memo chain";
    case DamageKind::kZeroIndexPage:
      return "zeroed index page";
    case DamageKind::kCutFile:
      return "file cut at 90%";
    case DamageKind::kBadCatalogRow:
      return "bad catalog row";
    case DamageKind::kZeroTableDef:
      return "zeroed table definition";
    case DamageKind::kDuplicateKey:
      return "repeated unique key";
    case DamageKind::kBadCatalogSelfRow:
      return "bad catalog row of the catalog";
    case DamageKind::kNoMemoMap:
      return "memo map pointer zeroed";
  }
  return "unknown";
}

// Lists fifteen kinds, the same ones DamageKindName names, each once.
std::vector<DamageKind> AllDamageKinds() {
  return {DamageKind::kZeroDataPage,      DamageKind::kGarbleDataPage,
          DamageKind::kForeignOwner,      DamageKind::kBadRowOffset,
          DamageKind::kZeroLongValue,     DamageKind::kGarbleLongValue,
          DamageKind::kLoopLongValue,     DamageKind::kZeroIndexPage,
          DamageKind::kCutFile,           DamageKind::kBadCatalogRow,
          DamageKind::kZeroTableDef,      DamageKind::kDuplicateKey,
          DamageKind::kBadCatalogSelfRow, DamageKind::kNoMemoMap,
          DamageKind::kZeroRowArea};
}

// Each value is followed by the 0x1f separator, so {"Va","N"} becomes "Va\x1fN\x1f" and an empty
// row gives "".
std::string RowText(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) {
    out += v;
    out += '\x1f';
  }
  return out;
}

// The "V" prefix keeps a null ("N") apart from an empty text value ("V").
std::string ValueText(const Value& v) {
  return v.is_null() ? "N" : "V" + FormatValue(v);
}

std::string RowText(const std::vector<Value>& values) {
  std::vector<std::string> texts;
  for (const Value& v : values) texts.push_back(ValueText(v));
  return RowText(texts);
}

Result<Survey> SurveyImage(const std::vector<uint8_t>& image) {
  HVQ_ASSIGN_OR_RETURN(std::unique_ptr<Database> db,
                       Database::OpenBytes(image, {}));
  Survey s;
  s.page_size = db->pages().page_size();
  s.page_count = db->pages().page_count();
  HVQ_ASSIGN_OR_RETURN(auto catalog_rows, CatalogRows(*db));
  // The catalog's own row is looked up under its own tdef page; it stays at page 0 if absent.
  s.catalog_self_row = catalog_rows[kCatalogTdefPage];
  for (const TableInfo& info : db->Tables(false)) {
    HVQ_ASSIGN_OR_RETURN(TableDef def, db->ReadTableDef(info.tdef_page));
    SurveyTable t;
    t.name = info.name;
    t.tdef_page = info.tdef_page;
    t.tdef_pages = def.pages;
    // A definition that reports no page list falls back to its tdef page, so gone() can still lose
    // the table.
    if (t.tdef_pages.empty()) t.tdef_pages.push_back(info.tdef_page);
    t.catalog_row = catalog_rows[info.tdef_page];
    for (const RealIndexDef& ix : def.real_indexes) {
      if (ix.first_page != 0) t.index_roots.push_back(ix.first_page);
    }
    HVQ_RETURN_IF_ERROR(SurveyRows(*db, def, &t));
    s.tables.push_back(std::move(t));
  }
  return s;
}

// The survey must come from SurveyImage of the same healthy image, since offsets and pointers in
// it refer to that image.
Result<DamageCase> MakeDamage(const std::vector<uint8_t>& healthy,
                              const Survey& survey, DamageKind kind,
                              uint64_t seed) {
  return Damager(healthy, survey, kind, seed).Make();
}

}  // namespace hvq::jet::testing

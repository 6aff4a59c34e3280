// Index consistency check; contract in index_check.h.
//
// A scan of the table marks each live row in a bitset indexed by (page, row)
// of the slot that lists it, over the pages up to the last one holding a
// live row. Each index is then walked in key order (order and dangling
// entries are judged there), and every entry goes, tagged with its row
// slot, its index and its place in the walk, into one sorter bounded in
// memory. Draining the sorter visits the slots in ascending order: each row
// is read once for all indexes (so data pages are read in file order, not
// once per entry), its entries are compared with the keys its values encode
// to, and the live slots between two visited ones are the rows without any
// entry.
#include "jet/check/index_check.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "jet/db/database.h"
#include "jet/index/index_key.h"
#include "jet/record/row.h"
#include "jet/record/slot_bits.h"
#include "platform/spill_sorter.h"

namespace hvq::jet {
namespace {

constexpr size_t kSlotsPerPage = SlotBits::kSlotsPerPage;

std::string RowName(uint32_t page, uint8_t row) {
  return "page " + std::to_string(page) + " row " + std::to_string(row);
}

// Reads the row listed at (page, row) and decodes the columns marked in
// `wanted` into `values` (def.columns order, others null). `bytes` is
// scratch space.
Status DecodeIndexedValues(Database& db, const TableDef& def,
                           const std::vector<bool>& wanted, uint32_t page,
                           uint8_t row, std::vector<uint8_t>* bytes,
                           std::vector<Value>* values) {
  RowLocation loc;
  HVQ_RETURN_IF_ERROR(ResolveRow(db.pages(), page, row, &loc, bytes));
  HVQ_ASSIGN_OR_RETURN(std::vector<ColumnSlice> slices,
                       CrackRow(db.format(), def, *bytes, loc.data_page, 0));
  values->assign(slices.size(), Value::Null());
  for (size_t i = 0; i < slices.size() && i < wanted.size(); ++i) {
    if (!wanted[i]) continue;
    auto v = DecodeSlice(db.pages(), slices[i], db.header().code_page);
    if (!v.ok()) {
      return v.status().WithContext(RowName(loc.data_page, loc.data_row) +
                                    " column '" + slices[i].column->name + "'");
    }
    (*values)[i] = std::move(*v);
  }
  return Status::Ok();
}

void PutBigEndian(std::string* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

uint64_t GetBigEndian(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    v = (v << 8) | static_cast<uint8_t>(in[at + i]);
  }
  return v;
}

// An index entry as sorted for the row pass:
//   u24 data page | u8 row | u16 index | u64 walk order | u32 leaf page |
//   u32 offset | key
// all big-endian, so that byte order is (row slot, index, walk order).
constexpr size_t kRecordHead = 3 + 1 + 2 + 8 + 4 + 4;

struct SlotEntry {
  uint32_t leaf_page = 0;
  uint32_t offset = 0;
  std::string key;
};

// Checks the indexes of one table: walks each index (order, entries that
// point at no live row, tree damage), sorts every entry by the row slot it
// names, then visits the slots in ascending order, reading each row once
// for all indexes.
}  // namespace

class TableIndexCheck::Impl {
 public:
  Impl(Database& db, const TableDef& def, std::vector<IndexProblem>* problems,
       IndexCheckStats* stats)
      : db_(db),
        def_(def),
        problems_(problems),
        stats_(stats),
        live_(db.pages().page_count()),
        sorter_(kSortBudget) {}

  void MarkLive(uint32_t page, uint8_t row) { live_.Set(page, row); }
  Status Finish();

 private:
  static constexpr size_t kSortBudget = 16u << 20;

  std::string IndexName(size_t r) const {
    return "index " + std::to_string(r) + " of table at tdef page " +
           std::to_string(def_.first_page);
  }
  void Report(size_t r, uint32_t page, uint32_t offset, std::string what) {
    problems_->push_back({page, offset, IndexName(r) + ": " + std::move(what)});
  }
  Status WalkOne(size_t r);
  Status AddRecord(std::string_view record);
  Status FinishSlot();
  Status ReportMissing(uint32_t page, uint8_t row, bool decoded);
  Status MissingBefore(size_t slot_end);

  Database& db_;
  const TableDef& def_;
  std::vector<IndexProblem>* problems_;
  IndexCheckStats* stats_;
  SlotBits live_;
  SpillSorter sorter_;
  std::vector<bool> walk_ok_;
  std::vector<bool> wanted_;  // columns of any index
  std::string record_;
  // The slot being gathered from the sorted entries, and its entries by
  // index.
  bool have_slot_ = false;
  size_t slot_ = 0;
  std::vector<std::vector<SlotEntry>> slot_entries_;
  size_t next_live_ = 0;  // live slots below this are done
  std::vector<uint8_t> row_bytes_;
  std::vector<Value> values_;
};

Status TableIndexCheck::Impl::WalkOne(size_t r) {
  const RealIndexDef& index = def_.real_indexes[r];
  ++stats_->indexes;
  IndexPageSource source = PageSourceFor(db_.pages());
  std::vector<IndexProblem> walk_problems;
  IndexEntry prev;
  bool first = true;
  uint64_t order = 0;
  Status add_error;  // the sorter's, which fails the check
  Status walk = WalkIndex(
      source, index.first_page,
      [&](const IndexWalkEntry& e) -> Status {
        ++stats_->entries;
        if (!first && CompareIndexEntries(prev, *e.entry) >= 0) {
          Report(r, e.leaf_page, e.offset, "entry out of key order");
        }
        prev = *e.entry;
        first = false;
        const uint32_t page = e.entry->data_page;
        const uint8_t row = e.entry->data_row;
        if (!live_.Has(page, row)) {
          Report(r, e.leaf_page, e.offset,
                 "entry points at " + RowName(page, row) +
                     ", which is not a live row");
          return Status::Ok();
        }
        record_.clear();
        PutBigEndian(&record_, page, 3);
        PutBigEndian(&record_, row, 1);
        PutBigEndian(&record_, r, 2);
        PutBigEndian(&record_, order++, 8);
        PutBigEndian(&record_, e.leaf_page, 4);
        PutBigEndian(&record_, e.offset, 4);
        record_.append(e.entry->key.begin(), e.entry->key.end());
        add_error = sorter_.Add(record_);
        return add_error;
      },
      &walk_problems);
  HVQ_RETURN_IF_ERROR(add_error);
  for (IndexProblem& p : walk_problems) {
    Report(r, p.page, p.offset, std::move(p.what));
  }
  if (!walk.ok()) {
    Report(r, walk.page().value_or(index.first_page), walk.offset().value_or(0),
           "index cannot be walked: " + walk.message());
    walk_ok_[r] = false;
  }
  return Status::Ok();
}

Status TableIndexCheck::Impl::Finish() {
  const size_t count = def_.real_indexes.size();
  walk_ok_.assign(count, true);
  wanted_.assign(def_.columns.size(), false);
  for (const RealIndexDef& index : def_.real_indexes) {
    for (const IndexColumn& ic : index.columns) {
      for (size_t i = 0; i < def_.columns.size(); ++i) {
        if (def_.columns[i].number == ic.column_number) wanted_[i] = true;
      }
    }
  }
  for (size_t r = 0; r < count; ++r) HVQ_RETURN_IF_ERROR(WalkOne(r));
  slot_entries_.assign(count, {});
  HVQ_RETURN_IF_ERROR(sorter_.Drain(
      [&](std::string_view record) { return AddRecord(record); }));
  HVQ_RETURN_IF_ERROR(FinishSlot());
  return MissingBefore(live_.pages() * kSlotsPerPage);
}

Status TableIndexCheck::Impl::AddRecord(std::string_view record) {
  const size_t slot = GetBigEndian(record, 0, 4);
  if (have_slot_ && slot != slot_) HVQ_RETURN_IF_ERROR(FinishSlot());
  slot_ = slot;
  have_slot_ = true;
  const size_t r = GetBigEndian(record, 4, 2);
  slot_entries_[r].push_back(
      SlotEntry{static_cast<uint32_t>(GetBigEndian(record, 14, 4)),
                static_cast<uint32_t>(GetBigEndian(record, 18, 4)),
                std::string(record.substr(kRecordHead))});
  return Status::Ok();
}

// Live rows before `slot_end` that no index entry named.
Status TableIndexCheck::Impl::MissingBefore(size_t slot_end) {
  Status st = live_.ForEachIn(
      next_live_, slot_end, [&](uint32_t page, uint8_t row) -> Status {
        return ReportMissing(page, row, /*this_slot=*/false);
      });
  next_live_ = std::max(next_live_, slot_end);
  return st;
}

// Reports the indexes with no entry for the live row (page, row); only an
// index that ignores nulls may leave a row out, when its columns are all
// null. `this_slot`: the row is slot_, its values in values_ and its
// entries in slot_entries_; otherwise no index has an entry for it.
Status TableIndexCheck::Impl::ReportMissing(uint32_t page, uint8_t row,
                                            bool this_slot) {
  bool decoded = this_slot;
  for (size_t r = 0; r < def_.real_indexes.size(); ++r) {
    if (!walk_ok_[r] || (this_slot && !slot_entries_[r].empty())) continue;
    const RealIndexDef& index = def_.real_indexes[r];
    if (index.ignore_nulls()) {
      if (!decoded) {
        HVQ_RETURN_IF_ERROR(DecodeIndexedValues(db_, def_, wanted_, page, row,
                                                &row_bytes_, &values_));
        decoded = true;
      }
      if (!IndexCoversRow(def_, index, values_)) continue;
    }
    Report(r, page, 0, RowName(page, row) + " has no entry in the index");
  }
  return Status::Ok();
}

// Checks the entries gathered for slot_ against the row's values.
Status TableIndexCheck::Impl::FinishSlot() {
  if (!have_slot_) return Status::Ok();
  have_slot_ = false;
  HVQ_RETURN_IF_ERROR(MissingBefore(slot_));
  next_live_ = slot_ + 1;
  const uint32_t page = static_cast<uint32_t>(slot_ / kSlotsPerPage);
  const uint8_t row = static_cast<uint8_t>(slot_ % kSlotsPerPage);
  // A row that decoded in the scan but not now (the file changed under
  // us) fails the check rather than passing as index damage.
  HVQ_RETURN_IF_ERROR(DecodeIndexedValues(db_, def_, wanted_, page, row,
                                          &row_bytes_, &values_));
  for (size_t r = 0; r < def_.real_indexes.size(); ++r) {
    std::vector<SlotEntry>& entries = slot_entries_[r];
    if (entries.empty()) continue;
    const RealIndexDef& index = def_.real_indexes[r];
    const bool covered = IndexCoversRow(def_, index, values_);
    auto key = EncodeIndexKey(db_.format(), def_, index, values_);
    for (size_t i = 0; i < entries.size(); ++i) {
      const SlotEntry& e = entries[i];
      if (!covered) {
        Report(r, e.leaf_page, e.offset,
               "entry for " + RowName(page, row) +
                   ", whose indexed columns are all null, in an index "
                   "that ignores nulls");
      }
      if (i > 0) {
        Report(r, e.leaf_page, e.offset,
               "second entry for " + RowName(page, row));
      }
      if (!key.ok()) {
        if (key.status().code() == StatusCode::kNotSupported) {
          ++stats_->keys_not_encodable;
        } else {
          Report(r, e.leaf_page, e.offset,
                 "key of " + RowName(page, row) +
                     " cannot be built: " + key.status().ToString());
        }
        continue;
      }
      ++stats_->keys_compared;
      if (key->size() != e.key.size() ||
          !std::equal(key->begin(), key->end(),
                      reinterpret_cast<const uint8_t*>(e.key.data()))) {
        Report(r, e.leaf_page, e.offset,
               "entry key differs from the values of " + RowName(page, row));
      }
    }
  }
  HVQ_RETURN_IF_ERROR(ReportMissing(page, row, /*this_slot=*/true));
  for (auto& entries : slot_entries_) entries.clear();
  return Status::Ok();
}

std::string FormatIndexProblem(const IndexProblem& p) {
  char where[64];
  std::snprintf(where, sizeof where, "page %u, offset 0x%x: ", p.page,
                p.offset);
  return where + p.what;
}

Status CheckTableIndexes(Database& db, const TableDef& def,
                         std::vector<IndexProblem>* problems,
                         IndexCheckStats* stats) {
  IndexCheckStats local;
  if (stats == nullptr) stats = &local;
  if (def.real_indexes.empty()) return Status::Ok();
  TableIndexCheck check(db, def, problems, stats);
  // Decoding every row here keeps "rows cannot be read" a failure of the
  // whole check, before any index is looked at.
  HVQ_RETURN_IF_ERROR(
      db.ScanRows(def, [&](const RowLocation& loc, const std::vector<Value>&) {
        check.MarkLive(loc.page, loc.row);
        return true;
      }));
  return check.Finish();
}

TableIndexCheck::TableIndexCheck(Database& db, const TableDef& def,
                                 std::vector<IndexProblem>* problems,
                                 IndexCheckStats* stats)
    : impl_(std::make_unique<Impl>(db, def, problems, stats)) {}

TableIndexCheck::~TableIndexCheck() = default;

void TableIndexCheck::MarkLive(uint32_t page, uint8_t row) {
  impl_->MarkLive(page, row);
}

Status TableIndexCheck::Finish() { return impl_->Finish(); }

Status CheckAllIndexes(Database& db, std::vector<IndexProblem>* problems,
                       IndexCheckStats* stats) {
  for (const TableInfo& t : db.Tables(/*include_system=*/true)) {
    auto def = db.ReadTableDef(t.tdef_page);
    if (!def.ok()) {
      problems->push_back({t.tdef_page, 0,
                           "table " + t.name + ": definition unreadable: " +
                               def.status().message()});
      continue;
    }
    Status s = CheckTableIndexes(db, *def, problems, stats);
    if (!s.ok()) {
      problems->push_back(
          {s.page().value_or(t.tdef_page), s.offset().value_or(0),
           "table " + t.name + ": rows unreadable: " + s.message()});
    }
  }
  return Status::Ok();
}

}  // namespace hvq::jet

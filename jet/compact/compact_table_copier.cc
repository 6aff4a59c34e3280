// The row copy of one table; see compact_table_copier.h.
#include "jet/compact/compact_table_copier.h"

#include <algorithm>
#include <string>

#include "jet/index/index_key.h"
#include "jet/page/byte_order.h"
#include "jet/record/long_value.h"
#include "jet/record/row_writer.h"

namespace hvq::jet {
namespace {

// Rows between two progress reports.
constexpr uint64_t kProgressEvery = 65536;

}  // namespace

TableCopier::TableCopier(CompactContext& ctx, const SourceTable& table,
                         uint32_t number, IdRemapper& ids,
                         const std::vector<size_t>& id_positions,
                         IndexPlans& plans, TableOutput* out)
    : ctx_(ctx),
      f_(ctx.format()),
      table_(table),
      def_(table.def),
      number_(number),
      ids_(ids),
      id_positions_(id_positions),
      plans_(plans),
      out_(out),
      lv_reader_(ctx.file()),
      page_(ctx.format(), table.new_first),
      moves_(plans.builds.size(), ctx.row_move_budget()),
      checks_(plans.builds.size(), 0),
      values_(table.def.columns.size()),
      refused_(plans.builds.size(), false) {
  for (size_t k = 0; k < def_.columns.size(); ++k) {
    const ColumnDef& c = def_.columns[k];
    if (c.is_autonumber() && c.type == ColumnType::kLong) {
      autonumber_ = &c;
      autonumber_pos_ = k;
    }
  }
  out_->has_autonumber = autonumber_ != nullptr;
  // A fixed column as long as its type holds its value whole in every row
  // that cracks; the others are checked row by row.
  for (size_t k = 0; k < def_.columns.size(); ++k) {
    const ColumnDef& c = def_.columns[k];
    const size_t need = FixedDataSize(c.type);
    if (need != 0 && (!c.is_fixed() || c.length < need)) {
      size_checked_.push_back(k);
    }
  }
  for (size_t k = 0; k < def_.columns.size(); ++k) {
    const ColumnDef& c = def_.columns[k];
    if (!c.is_long_value()) continue;
    std::unique_ptr<LongValueWriter>& w = lv_writers_[c.number];
    if (w == nullptr) {
      w = std::make_unique<LongValueWriter>(f_, ctx_.allocator(), ctx_.sink());
    }
    long_values_.emplace_back(k, w.get());
  }
  NoteValuesKeyed();
}

void TableCopier::NoteValuesKeyed() {
  own_plans_.clear();
  keyed_.assign(def_.columns.size(), false);
  for (size_t k = 0; k < plans_.builds.size(); ++k) {
    if (pipeline_ != nullptr && pipeline_->taken(k)) continue;
    own_plans_.push_back(k);
    const IndexBuild& b = plans_.builds[k];
    if (b.keep || b.carry) continue;
    for (size_t pos : b.positions) keyed_[pos] = true;
  }
}

void TableCopier::StageRow(Bytes stored) {
  staged_ = page_open_ && page_.Fits(stored.size());
  if (staged_) {
    // Fits() held, so the page takes the row.
    staged_row_ = *page_.AddRow(stored, &row_at_);
    return;
  }
  row_.assign(stored.begin(), stored.end());
  row_at_ = row_;
}

Status TableCopier::CopyRow(const RowLocation& loc, Bytes stored) {
  StageRow(stored);
  Status st = CopyStagedRow(loc);
  // A row staged on the page but not placed there (dropped, or failed)
  // leaves it.
  if (staged_) {
    page_.RemoveLastRow();
    staged_ = false;
  }
  return st;
}

Status TableCopier::CopyStagedRow(const RowLocation& loc) {
  if (loc.slot() != loc.stored()) {
    ++ctx_.stats().overflow_rows_resolved;
  }
  if (Status st = cracker_.Crack(f_, def_, row_at_, loc.data_page, 0);
      !st.ok()) {
    return DropRow(loc, st);
  }
  std::vector<ColumnSlice>& slices = cracker_.slices();
  if (Status st = CheckFixedSizes(slices); !st.ok()) return DropRow(loc, st);
  if (const uint32_t n = ids_.Remap(id_positions_, slices, row_at_); n != 0) {
    ctx_.stats().ids_rewritten += n;
    ids_changed_ = true;
  }
  if (Status st = DecodeIndexValues(slices); !st.ok()) {
    return DropRow(loc, st);
  }
  TrackAutoNumber(slices);
  HVQ_RETURN_IF_ERROR(StoreLongValues(loc, slices));
  HVQ_ASSIGN_OR_RETURN(RowPointer now, PlaceRow(loc));
  HVQ_RETURN_IF_ERROR(AddKeys(loc, now));
  if (pipeline_ != nullptr) pipeline_->Add(slices, now, loc.slot());
  if (plans_.any_may_carry || plans_.any_keep) {
    HVQ_RETURN_IF_ERROR(moves_.Add(loc.slot().ToU32(), now.ToU32(), checks_));
  }
  ++out_->live_rows;
  if (++ctx_.stats().rows % kProgressEvery == 0) ctx_.ReportProgress(number_);
  return Status::Ok();
}

// A fixed-size value shorter than its type (a damaged row) would be
// copied into a row no reader can decode.
Status TableCopier::CheckFixedSizes(const std::vector<ColumnSlice>& slices) {
  for (size_t k : size_checked_) {
    const ColumnSlice& s = slices[k];
    const size_t need = FixedDataSize(s.column->type);
    if (s.present && need != 0 && s.data.size() < need) {
      return Status::Corruption("column '" + s.column->name + "' holds " +
                                std::to_string(s.data.size()) + " bytes of a " +
                                std::string(ColumnTypeName(s.column->type)) +
                                " value, which needs " + std::to_string(need));
    }
  }
  return Status::Ok();
}

Status TableCopier::DropRow(const RowLocation& loc, const Status& cause) {
  if (!ctx_.salvaging() || cause.code() != StatusCode::kCorruption) {
    return cause;
  }
  ctx_.RecordLoss(LossFromStatus(LossKind::kRow, def_.first_page, loc.page,
                                 loc.row, cause));
  return Status::Ok();
}

// Index values, read before long-value references change. An index whose
// value the decoder refuses turns to carried keys (or, keeping the
// source's keys, notes the row's key as refused).
Status TableCopier::DecodeIndexValues(const std::vector<ColumnSlice>& slices) {
  for (size_t k : own_plans_) {
    IndexBuild& b = plans_.builds[k];
    refused_[k] = false;
    if (b.carry) continue;
    for (size_t pos : b.positions) {
      if (b.keep && !keyed_[pos] &&
          DecodesEveryValue(slices[pos].column->type)) {
        // A kept index only asks whether it covers the row, and for that
        // null or not is enough.
        Value& v = values_[pos];
        v.kind = slices[pos].present ? Value::Kind::kText : Value::Kind::kNull;
        v.s.clear();
        continue;
      }
      auto v = DecodeSlice(ctx_.file(), slices[pos], ctx_.code_page());
      if (!v.ok()) {
        if (v.status().code() != StatusCode::kNotSupported) {
          return v.status();
        }
        if (b.keep) {
          refused_[k] = true;
        } else {
          b.carry = true;
        }
        break;
      }
      values_[pos] = std::move(*v);
    }
  }
  return Status::Ok();
}

void TableCopier::TrackAutoNumber(const std::vector<ColumnSlice>& slices) {
  if (autonumber_ == nullptr) return;
  const ColumnSlice& s = slices[autonumber_pos_];
  if (!s.present || s.data.size() != 4) return;
  const int32_t v = static_cast<int32_t>(LoadU32Le(s.data.data()));
  if (v > 0) {
    out_->max_autonumber =
        std::max(out_->max_autonumber, static_cast<uint32_t>(v));
  }
}

// Long values stored outside the row go to fresh LVAL pages; the
// reference keeps its size (only kind and pointer may change).
Status TableCopier::StoreLongValues(const RowLocation& loc,
                                    const std::vector<ColumnSlice>& slices) {
  for (const auto& [pos, writer] : long_values_) {
    const ColumnSlice& s = slices[pos];
    if (!s.present) continue;
    auto parsed = ParseLongValueRef(s.data);
    if (!parsed.ok()) {
      HVQ_RETURN_IF_ERROR(NullLongValue(loc, s, parsed.status()));
      continue;
    }
    const LongValueRef& ref = *parsed;
    if (ref.kind == LongValueKind::kInline) continue;
    uint8_t* at = At(s.data);
    if (ref.length == 0) {
      // Nothing to point at: an empty chain.
      StoreU32Le(at, 0);
      StoreU32Le(at + 4, 0);
      continue;
    }
    auto read = lv_reader_.Read(s.data);
    if (!read.ok()) {
      HVQ_RETURN_IF_ERROR(NullLongValue(loc, s, read.status()));
      continue;
    }
    const Bytes data = *read;
    LongValueWriter& w = *writer;
    const LongValueStorage storage = data.size() <= w.MaxRowBytes()
                                         ? LongValueStorage::kSinglePage
                                         : LongValueStorage::kChain;
    HVQ_ASSIGN_OR_RETURN(RowField field, w.Store(data, storage));
    std::copy(field.data.begin(), field.data.begin() + 8, at);
    ++ctx_.stats().long_values_rewritten;
  }
  return Status::Ok();
}

// The value of `s` becomes NULL: its null-mask bit is cleared and its
// reference names nothing (an empty inline value).
Status TableCopier::NullLongValue(const RowLocation& loc, const ColumnSlice& s,
                                  const Status& cause) {
  if (!ctx_.salvaging() || cause.code() != StatusCode::kCorruption) {
    return cause;
  }
  Loss l = LossFromStatus(LossKind::kLongValue, def_.first_page, loc.page,
                          loc.row, cause);
  l.what = "column '" + s.column->name + "' set to NULL: " + l.what;
  ctx_.RecordLoss(std::move(l));
  if (s.data.size() >= kLongValueRefSize) {
    uint8_t* at = At(s.data);
    std::fill_n(at, kLongValueRefSize, uint8_t{0});
    at[3] = kLongValueInline;
  }
  ClearNullBit(f_, s.column->number, row_at_);
  return Status::Ok();
}

// Appends the current row to the open data page, opening a fresh one when
// it is full; returns the row's new pointer.
Result<RowPointer> TableCopier::PlaceRow(const RowLocation& loc) {
  if (staged_) {
    staged_ = false;
    return RowPointer{page_no_, staged_row_};
  }
  if (!page_open_ || !page_.Fits(row_.size())) {
    HVQ_RETURN_IF_ERROR(FlushPage());
    HVQ_ASSIGN_OR_RETURN(page_no_, ctx_.Allocate());
    page_.Reset();
    page_open_ = true;
    out_->data_pages.push_back(page_no_);
    if (!page_.Fits(row_.size())) {
      return Status::Corruption(
          "row of " + std::to_string(row_.size()) + " bytes fits no page",
          loc.data_page, 0);
    }
  }
  HVQ_ASSIGN_OR_RETURN(uint8_t new_row, page_.AddRow(row_));
  return RowPointer{page_no_, new_row};
}

// The row's key in every index still regenerating its keys; the check
// value of its key in every index keeping the source's.
Status TableCopier::AddKeys(const RowLocation& loc, RowPointer now) {
  for (size_t k : own_plans_) {
    IndexBuild& b = plans_.builds[k];
    const bool watched = watching_ && k == watch_plan_;
    if (b.carry) {
      if (watched) watch_.Break();
      continue;
    }
    if (b.keep) {
      const bool covered =
          refused_[k] || IndexCoversRow(def_, *b.index, values_);
      checks_[k] = covered ? kKeyAsStored : kKeyNotCovered;
      if (watched) watch_.Break();
      continue;
    }
    Status st = AddRegeneratedKey(f_, def_, b, values_, now, loc.slot(),
                                  watched ? &watch_ : nullptr, &key_);
    if (!st.ok()) {
      if (st.code() != StatusCode::kNotSupported) return st;
      b.carry = true;
      if (watched) watch_.Break();
    }
  }
  return Status::Ok();
}

void TableCopier::WatchKeyOrder(size_t pk_plan, bool unique_drops) {
  watching_ = true;
  watch_plan_ = pk_plan;
  unique_drops_ = unique_drops;
  watch_.Start(unique_drops);
}

void TableCopier::PipelineKeys() {
  if (pipeline_ != nullptr) return;
  if (watching_ && !KeyPipeline::Takes(def_, plans_.builds[watch_plan_])) {
    return;
  }
  const bool any = std::any_of(
      plans_.builds.begin(), plans_.builds.end(),
      [this](const IndexBuild& b) { return KeyPipeline::Takes(def_, b); });
  if (!any) return;
  pipeline_ = std::make_unique<KeyPipeline>(
      ctx_.file(), ctx_.code_page(), def_, plans_,
      watching_ ? watch_plan_ : KeyPipeline::kNoWatch, unique_drops_);
  if (!pipeline_->Start()) pipeline_.reset();
  NoteValuesKeyed();
}

void TableCopier::SettleKeys() {
  if (pipeline_ != nullptr) pipeline_->Stop();
}

Status TableCopier::FlushPage() {
  if (!page_open_) return Status::Ok();
  if (page_.Room() >= f_.page_size / 4) {
    out_->pages_with_room.push_back(page_no_);
  }
  page_open_ = false;
  return ctx_.Sink(page_no_, page_.Finish());
}

Status TableCopier::Finish() {
  HVQ_RETURN_IF_ERROR(FlushPage());
  for (auto& [column_number, w] : lv_writers_) {
    HVQ_RETURN_IF_ERROR(w->Flush());
    out_->lv_pages[column_number] = w->pages();
  }
  return Status::Ok();
}

RowMoves TableCopier::TakeMoves() { return std::move(moves_); }

}  // namespace hvq::jet

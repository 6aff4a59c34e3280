// Row order of the compaction; see compact_row_order.h.
#include "jet/compact/compact_row_order.h"

#include <utility>

#include "jet/index/index_key.h"
#include "jet/index/index_walk.h"
#include "jet/record/row.h"
#include "jet/record/slot_bits.h"
#include "jet/record/value.h"

namespace hvq::jet {
namespace {

// Adds every live row of a table to a sorter under its regenerated key in
// the primary-key index (rows the index leaves out, under a key below
// every other), listed at the slot that lists the row.
class KeyOrderScan {
 public:
  KeyOrderScan(CompactContext& ctx, const TableDef& def, const IndexBuild& pk,
               const std::vector<size_t>& id_positions, IdRemapper& ids,
               IndexEntrySorter* sorter)
      : ctx_(ctx),
        def_(def),
        pk_(pk),
        id_positions_(id_positions),
        ids_(ids),
        sorter_(sorter),
        values_(def.columns.size()) {}

  // False when some key cannot be regenerated.
  Result<bool> Run() {
    LossList* losses = ctx_.ScratchLosses();
    HVQ_RETURN_IF_ERROR(ScanTable(
        ctx_.file(), def_,
        [this](const RowLocation& loc, Bytes stored) {
          return Visit(loc, stored);
        },
        losses));
    if (losses != nullptr) ctx_.RecordLosses(*losses);
    HVQ_RETURN_IF_ERROR(error_);
    return encodable_;
  }

 private:
  bool Visit(const RowLocation& loc, Bytes stored) {
    Result<bool> added = AddRow(loc, stored);
    if (!added.ok() && ctx_.salvaging() &&
        added.status().code() == StatusCode::kCorruption) {
      // The row is left out of the order; the copy drops it.
      ctx_.RecordLoss(LossFromStatus(LossKind::kRow, def_.first_page, loc.page,
                                     loc.row, added.status()));
      return true;
    }
    if (!added.ok()) {
      error_ = added.status();
      return false;
    }
    encodable_ = *added;
    return encodable_;
  }

  // False when the row's key cannot be regenerated.
  Result<bool> AddRow(const RowLocation& loc, Bytes stored) {
    row_.assign(stored.begin(), stored.end());
    HVQ_RETURN_IF_ERROR(
        cracker_.Crack(ctx_.format(), def_, row_, loc.data_page, 0));
    std::vector<ColumnSlice>& slices = cracker_.slices();
    ids_.Remap(id_positions_, slices, row_);
    for (size_t pos : pk_.positions) {
      auto v = DecodeSlice(ctx_.file(), slices[pos], ctx_.code_page());
      if (!v.ok()) {
        if (v.status().code() == StatusCode::kNotSupported) return false;
        return v.status();
      }
      values_[pos] = std::move(*v);
    }
    key_.assign(1, 0x00);
    if (IndexCoversRow(def_, *pk_.index, values_)) {
      Status k =
          EncodeIndexKeyInto(ctx_.format(), def_, *pk_.index, values_, &key_);
      if (!k.ok()) {
        if (k.code() == StatusCode::kNotSupported) return false;
        return k;
      }
    }
    HVQ_RETURN_IF_ERROR(sorter_->Add(key_, loc.page, loc.row));
    return true;
  }

  CompactContext& ctx_;
  const TableDef& def_;
  const IndexBuild& pk_;
  const std::vector<size_t>& id_positions_;
  IdRemapper& ids_;
  IndexEntrySorter* sorter_;
  std::vector<Value> values_;
  std::vector<uint8_t> row_;
  RowCracker cracker_;
  std::vector<uint8_t> key_;
  Status error_;
  bool encodable_ = true;
};

// True when walking `pk` yields every live row of the table exactly once
// (so the rows can be written in its order).
// Fails only when the table's rows cannot be scanned.
Result<bool> PrimaryKeyOrderHolds(CompactContext& ctx, const TableDef& def,
                                  const RealIndexDef& pk) {
  PageFile& file = ctx.file();
  SlotBits live(file.page_count());
  uint64_t rows = 0;
  LossList* losses = ctx.ScratchLosses();
  HVQ_RETURN_IF_ERROR(ScanTable(
      file, def,
      [&](const RowLocation& loc, Bytes) {
        live.Set(loc.page, loc.row);
        ++rows;
        return true;
      },
      losses));
  // Damage costs the order: rows the index names may be gone.
  if (losses != nullptr && !losses->empty()) {
    ctx.RecordLosses(*losses);
    return false;
  }
  SlotBits seen(live.pages());
  seen.Resize(live.pages());
  uint64_t entries = 0;
  bool holds = true;
  Status st =
      WalkIndex(PageSourceFor(file), pk.first_page,
                [&](const IndexWalkEntry& w) -> Status {
                  const uint32_t page = w.entry->data_page;
                  const uint8_t row = w.entry->data_row;
                  if (!live.Has(page, row) || seen.TestAndSet(page, row)) {
                    holds = false;
                    return Status::Internal("walk stopped");
                  }
                  ++entries;
                  return Status::Ok();
                });
  // A damaged key index only costs the order: the rows are scanned and
  // the index is rebuilt like any other.
  return holds && st.ok() && entries == rows;
}

}  // namespace

Result<RowOrder> ChooseRowOrder(CompactContext& ctx, const TableDef& def,
                                const IndexBuild* pk,
                                const std::vector<size_t>& id_positions,
                                IdRemapper& ids) {
  RowOrder order;
  if (pk == nullptr) return order;
  if (!pk->carry) {
    order.key_order = std::make_unique<IndexEntrySorter>(kIndexSortBudget);
    KeyOrderScan scan(ctx, def, *pk, id_positions, ids, order.key_order.get());
    HVQ_ASSIGN_OR_RETURN(bool sorted, scan.Run());
    if (sorted) {
      order.kind = RowOrderKind::kRegeneratedKey;
      order.unique_key = pk->index->unique();
      return order;
    }
    order.key_order.reset();
  }
  if (pk->index->first_page != 0) {
    HVQ_ASSIGN_OR_RETURN(bool holds,
                         PrimaryKeyOrderHolds(ctx, def, *pk->index));
    if (holds) {
      order.kind = RowOrderKind::kSourceIndex;
      order.index_root = pk->index->first_page;
    }
  }
  return order;
}

Status VisitRowsInOrder(CompactContext& ctx, const TableDef& def,
                        RowOrder& order, const RowSink& sink) {
  PageFile& file = ctx.file();
  RowResolver resolver(file);
  auto resolve = [&](uint32_t page, uint8_t row) -> Status {
    RowLocation loc;
    Bytes bytes;
    HVQ_RETURN_IF_ERROR(resolver.Resolve(page, row, &loc, &bytes));
    return sink(loc, bytes);
  };
  switch (order.kind) {
    case RowOrderKind::kRegeneratedKey: {
      ++ctx.stats().tables_in_key_order;
      const bool drop_repeats = order.unique_key && ctx.salvaging();
      std::vector<uint8_t> last_key;
      HVQ_RETURN_IF_ERROR(order.key_order->Drain([&](const IndexEntry& e) {
        // Rows the index leaves out all sort first under one key.
        const bool listed = !(e.key.size() == 1 && e.key[0] == 0x00);
        if (drop_repeats && listed && e.key == last_key) {
          ctx.RecordLoss(LossFromStatus(
              LossKind::kDuplicate, def.first_page, e.data_page, e.data_row,
              Status::Corruption("the row repeats the unique primary key of "
                                 "a row kept before it",
                                 e.data_page, 0)));
          return Status::Ok();
        }
        last_key = e.key;
        return resolve(e.data_page, e.data_row);
      }));
      order.key_order.reset();
      return Status::Ok();
    }
    case RowOrderKind::kSourceIndex:
      ++ctx.stats().tables_in_key_order;
      return WalkIndex(PageSourceFor(file), order.index_root,
                       [&](const IndexWalkEntry& w) {
                         return resolve(w.entry->data_page, w.entry->data_row);
                       });
    case RowOrderKind::kScan:
      break;
  }
  Status row_error;
  LossList* losses = ctx.ScratchLosses();
  HVQ_RETURN_IF_ERROR(ScanTable(
      file, def,
      [&](const RowLocation& loc, Bytes stored) {
        row_error = sink(loc, stored);
        return row_error.ok();
      },
      losses));
  if (losses != nullptr) ctx.RecordLosses(*losses);
  return row_error;
}

}  // namespace hvq::jet

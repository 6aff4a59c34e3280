// Compaction stage 5, the table copier: writes one table's live rows.
//
// Rows arrive one at a time (in the order stage 4 chose) and are copied
// byte for byte into data pages packed densely, in arrival order, with
// these changes only:
//   - object Ids in the table's Id columns are remapped (stage 2);
//   - every long value stored outside the row is read and stored again on
//     the table's fresh LVAL pages (one writer per memo/OLE column, its
//     pages interleaved with the data pages as rows are written); the
//     reference keeps its size, only its kind and pointer change; an
//     out-of-row reference of length 0 becomes an empty chain;
//   - a row stored away from its slot (overflow) lands in place.
// Before long-value references change, the values of each index still
// regenerating its keys are decoded; the key of each row goes into the
// index's sorter with the row's new pointer. A value or key the encoder
// refuses turns that index to carried keys. For an index whose source keys
// are kept, the row only gets its check byte (whether the index covers
// it). While any index keeps or may carry keys, each row's old -> new
// pointers and check bytes go to the table's RowMoves (compact_row_moves.h:
// spilled to disk beyond its sort budget). The largest positive AutoNumber
// value is tracked for the definition's seed.
//
// Damage: a row that cannot be cracked (or holds a fixed-size value
// shorter than its type, or whose index values cannot be decoded) is
// dropped, a long value that cannot be read becomes NULL;
// both are recorded. When the compaction is strict they are errors.
// Errors: a row too large for an empty page (Corruption at its source
// page).
#ifndef HVQ_JET_COMPACT_COMPACT_TABLE_COPIER_H_
#define HVQ_JET_COMPACT_COMPACT_TABLE_COPIER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "jet/compact/compact_context.h"
#include "jet/compact/compact_ids.h"
#include "jet/compact/compact_index_plan.h"
#include "jet/compact/compact_key_pipeline.h"
#include "jet/compact/compact_layout.h"
#include "jet/compact/compact_row_moves.h"
#include "jet/index/index_page.h"
#include "jet/record/data_page_builder.h"
#include "jet/record/long_value.h"
#include "jet/record/long_value_writer.h"
#include "jet/record/row.h"
#include "jet/record/table_def.h"
#include "jet/record/table_scan.h"
#include "jet/record/value.h"
#include "platform/status.h"

namespace hvq::jet {

// What the copy of one table produced, for its definition.
struct TableOutput {
  uint64_t live_rows = 0;
  bool has_autonumber = false;
  uint32_t max_autonumber = 0;
  std::vector<uint32_t> data_pages;
  std::vector<uint32_t> pages_with_room;
  std::map<uint16_t, std::vector<uint32_t>> lv_pages;  // by column number
  std::vector<uint32_t> index_roots;                   // by real index
  std::vector<std::vector<uint32_t>> index_pages;
  // Usage-map handles (UsageMapRecordSet), filled after the copy.
  size_t owned = 0, free = 0;
  std::vector<std::pair<size_t, size_t>> lv_maps;  // per var_column_usage
  std::vector<size_t> index_maps;
};

class TableCopier {
 public:
  // Copies the rows of `table` (number `number` of all, for progress).
  TableCopier(CompactContext& ctx, const SourceTable& table, uint32_t number,
              IdRemapper& ids, const std::vector<size_t>& id_positions,
              IndexPlans& plans, TableOutput* out);

  // Copies one row: where the source lists it and its stored bytes.
  Status CopyRow(const RowLocation& loc, Bytes stored);
  // Writes the open data page and the open LVAL pages.
  Status Finish();

  // The old -> new row pointers with the check bytes of kept keys (empty
  // when no index keeps or may carry keys); unsorted.
  RowMoves TakeMoves();
  // Whether any Id of this table was rewritten.
  bool ids_changed() const { return ids_changed_; }

  // For rows arriving in scan order: watches whether that order is the one
  // stage 4 would give by the regenerated keys of plan `pk_plan` (rows the
  // index leaves out first, then by key and source slot) and, with
  // `unique_drops`, whether a listed key repeats (stage 4 would drop the
  // row). key_order_broken() once it is not so, or once the plan stops
  // regenerating its keys.
  void WatchKeyOrder(size_t pk_plan, bool unique_drops);
  // The keys of every plan a KeyPipeline takes are made on a second thread
  // (after WatchKeyOrder, only when it takes the watched plan, whose order
  // it then watches); a case the pipeline does not handle gives it up
  // (keys_given_up(), which also breaks a watched order). Nothing changes
  // when no plan can be taken or no thread can be started.
  void PipelineKeys();
  bool keys_given_up() const {
    return pipeline_ != nullptr && pipeline_->given_up();
  }
  // Waits for the pipeline's last keys (the sorters are then the
  // copier's again); before key_order_broken() gives its last word.
  void SettleKeys();
  bool keys_pipelined() const { return pipeline_ != nullptr; }
  bool key_order_broken() const { return watch_.broken() || keys_given_up(); }

 private:
  // Notes the plans taken by the pipeline and the columns whose values
  // this thread encodes into keys.
  void NoteValuesKeyed();
  // Puts the row's bytes where they are changed: straight onto the open
  // data page when it has room, else into row_ (PlaceRow then opens the
  // next page, in the order the copy has always allocated its pages).
  void StageRow(Bytes stored);
  // The copy of the staged row (CopyRow takes back a row left unplaced).
  Status CopyStagedRow(const RowLocation& loc);
  Status DecodeIndexValues(const std::vector<ColumnSlice>& slices);
  void TrackAutoNumber(const std::vector<ColumnSlice>& slices);
  Status StoreLongValues(const RowLocation& loc,
                         const std::vector<ColumnSlice>& slices);
  Status CheckFixedSizes(const std::vector<ColumnSlice>& slices);
  // Salvaging: records the row as lost (the copy leaves it out); strict:
  // returns `cause`.
  Status DropRow(const RowLocation& loc, const Status& cause);
  // Salvaging: records the value as lost and makes it NULL in the row.
  Status NullLongValue(const RowLocation& loc, const ColumnSlice& s,
                       const Status& cause);
  // Where the row's bytes at `data` lie in the writable row.
  uint8_t* At(Bytes data) const {
    return row_at_.data() + (data.data() - row_at_.data());
  }
  Result<RowPointer> PlaceRow(const RowLocation& loc);
  Status AddKeys(const RowLocation& loc, RowPointer now);
  Status FlushPage();

  CompactContext& ctx_;
  const Format& f_;
  const SourceTable& table_;
  const TableDef& def_;
  const uint32_t number_;
  IdRemapper& ids_;
  const std::vector<size_t>& id_positions_;
  IndexPlans& plans_;
  TableOutput* out_;
  const ColumnDef* autonumber_ = nullptr;
  size_t autonumber_pos_ = 0;  // its position in def_.columns
  // Positions of the columns whose value may be shorter than its type.
  std::vector<size_t> size_checked_;
  std::map<uint16_t, std::unique_ptr<LongValueWriter>> lv_writers_;
  // The memo/OLE columns: position in def_.columns and writer.
  std::vector<std::pair<size_t, LongValueWriter*>> long_values_;
  LongValueReader lv_reader_;  // reads the values stored outside rows
  DataPageBuilder page_;       // the open data page (when page_open_)
  bool page_open_ = false;
  uint32_t page_no_ = 0;
  RowMoves moves_;
  std::vector<uint8_t> checks_;  // by plan: the current row's check byte
  bool ids_changed_ = false;
  std::vector<Value> values_;  // index values of the current row
  // By column: its value goes into a key made on this thread (else a kept
  // index needs only whether it is null).
  std::vector<bool> keyed_;
  std::vector<bool> refused_;  // by plan: a value of the row undecodable
  // The plans whose keys this thread makes (not the pipeline's), in order;
  // fixed once the pipeline started.
  std::vector<size_t> own_plans_;
  // The current row: its bytes as changed (on the open page, or in row_),
  // and whether they are on the page as row staged_row_.
  MutableBytes row_at_;
  bool staged_ = false;
  uint8_t staged_row_ = 0;
  std::vector<uint8_t> row_;  // the current row when not staged on the page
  RowCracker cracker_;        // its slices
  std::vector<uint8_t> key_;  // the key being added
  // WatchKeyOrder: the watched plan and its watch.
  bool watching_ = false;
  size_t watch_plan_ = 0;
  bool unique_drops_ = false;
  KeyOrderWatch watch_;
  std::unique_ptr<KeyPipeline> pipeline_;
};

}  // namespace hvq::jet

#endif  // HVQ_JET_COMPACT_COMPACT_TABLE_COPIER_H_

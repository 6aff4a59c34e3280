// Regenerated keys of a table being copied, made on a second thread.
//
// While stage 5 copies a table, the keys of every index whose keys are
// regenerated from columns that need no page read (no memo or OLE column)
// can be made away from the copy: the copier hands each placed row over —
// the bytes of its key columns, its new pointer and its source slot — and
// the pipeline's thread makes the keys, watches the primary key's order
// when the rows come in scan order (stage 5's attempt, see compactor.cc)
// and fills the indexes' sorters, rows in the order they were placed, so
// the sorters receive exactly what the one-thread copy gives them. Keys
// whose columns are all fixed-width (or Bool) are made straight from the
// stored bytes (WriteStoredColumnKey); the others from decoded values.
//
// The pipeline never decides anything the one-thread copy would decide
// differently: whatever is not the plain case there — a value or key the
// encoder refuses (which would drop the row or turn the index to carried
// keys), a sorter failing, memory running out, the watched order breaking
// — marks the pipeline given up; the compactor then takes the table back
// (its pages, losses and statistics) and copies it again on one thread,
// which meets the same case and handles it.
//
// Memory: at most kBatches batches in flight, each of kBatchRows rows or
// about kBatchBytes of key values.
// Threads: Add and Stop are for the copier's thread only; given_up() may be
// read from it at any time. The sorters of the taken plans belong to the
// pipeline from Start() until Stop() returns.
#ifndef HVQ_JET_COMPACT_COMPACT_KEY_PIPELINE_H_
#define HVQ_JET_COMPACT_COMPACT_KEY_PIPELINE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "jet/compact/compact_index_plan.h"
#include "jet/index/index_key.h"
#include "jet/index/index_page.h"
#include "jet/page/byte_order.h"
#include "jet/page/format.h"
#include "jet/page/page_file.h"
#include "jet/record/row.h"
#include "jet/record/table_def.h"
#include "jet/record/value.h"
#include "platform/batch_queue.h"
#include "platform/status.h"

namespace hvq::jet {

// Watches whether rows arrive in the order stage 4 sorts them by one
// index: by key, then by source slot (CompareIndexEntries); with
// `unique_drops`, a listed key repeating also breaks it (stage 4 would
// drop the row). Rows the index leaves out come under key 0x00.
class KeyOrderWatch {
 public:
  void Start(bool unique_drops);
  void Observe(Bytes key, RowPointer slot);
  void Break() { broken_ = true; }
  bool broken() const { return broken_; }

 private:
  // The sort bytes of (key, slot) against those of the last row.
  int CompareSortBytes(Bytes key, RowPointer slot);

  bool unique_drops_ = false;
  bool broken_ = false;
  bool have_last_ = false;
  // The last row observed: its key and source slot.
  std::vector<uint8_t> last_;
  RowPointer last_slot_;
  // Scratch for whole sort bytes.
  std::vector<uint8_t> next_, last_sort_;
};

// The key stage 4 gives a row an index leaves out.
inline constexpr uint8_t kUnlistedKey[] = {0x00};

// Adds the key of a row with `values` (in def.columns order) to the sorter
// of regenerating plan `b` under the row's new pointer `now`; a row the
// index leaves out gets no entry. `watch`, when given, observes the key
// (or kUnlistedKey) with the row's source slot. NotSupported when the
// encoder refuses the key; `key` is scratch.
Status AddRegeneratedKey(const Format& format, const TableDef& def,
                         IndexBuild& b, const std::vector<Value>& values,
                         RowPointer now, RowPointer slot, KeyOrderWatch* watch,
                         std::vector<uint8_t>* key);

class KeyPipeline {
 public:
  static constexpr size_t kBatchBytes = 256u << 10;
  static constexpr size_t kBatchRows = 4096;
  static constexpr size_t kBatches = 4;
  // Room past kBatchBytes, so that a batch's storage seldom grows.
  static constexpr size_t kBatchSlack = 16u << 10;

  // Whether the keys of plan `b` can be made by the pipeline: regenerated,
  // from columns that are not memo or OLE.
  static bool Takes(const TableDef& def, const IndexBuild& b);

  static constexpr size_t kNoWatch = SIZE_MAX;

  // Takes every plan of `plans` that Takes() allows; `watched_plan` (which
  // must be one of them, or kNoWatch) is watched with
  // KeyOrderWatch(unique_drops).
  // `file` serves only its format (decoding reads no page).
  KeyPipeline(PageFile& file, uint16_t code_page, const TableDef& def,
              IndexPlans& plans, size_t watched_plan, bool unique_drops);
  ~KeyPipeline();
  KeyPipeline(const KeyPipeline&) = delete;
  KeyPipeline& operator=(const KeyPipeline&) = delete;

  // Starts the thread; false when it cannot be started (nothing is taken
  // then and the pipeline must not be used).
  bool Start();
  bool taken(size_t plan) const { return taken_[plan]; }

  // Queues a placed row: `slices` as cracked from it (the key columns'
  // values are copied), its new pointer and its source slot. Waits while
  // every batch is in flight.
  void Add(const std::vector<ColumnSlice>& slices, RowPointer now,
           RowPointer slot);
  // Hands over the last batch, waits until every row is done and stops the
  // thread. The sorters are the caller's again.
  void Stop();
  bool given_up() const { return given_up_.load(std::memory_order_relaxed); }

 private:
  // A key column's value in Batch::bytes.
  struct SliceAt {
    uint32_t offset = 0;
    uint32_t size = 0;
    bool present = false;
  };
  struct QueuedRow {
    RowPointer now, slot;
  };
  struct Batch {
    // The key columns' values in bytes[0, used); the storage is kept from
    // batch to batch.
    std::vector<uint8_t> bytes;
    size_t used = 0;
    std::vector<QueuedRow> rows;
    std::vector<SliceAt> slices;  // positions_.size() per row
    void Clear() {
      used = 0;
      rows.clear();
      slices.clear();
    }
  };
  // A key column of a plan whose keys are made from the stored bytes.
  struct StoredColumn {
    size_t slice = 0;  // in a row's SliceAt, as positions_
    KeyColumnSpec spec;
  };
  // How the keys of a taken plan are made: from the stored bytes when
  // every key column has a stored key (HasStoredColumnKey), else from
  // decoded values (AddRegeneratedKey).
  struct KeyMaker {
    bool from_stored = false;
    bool ignore_nulls = false;
    std::vector<StoredColumn> columns;
  };

  // The pipeline's thread: takes batches until the queue closes.
  void Run();
  // Makes the keys of every row of `batch`; false to give up.
  bool MakeKeys(const Batch& batch);
  bool MakeRowKeys(const Batch& batch, size_t row_index);
  // Whether the row's key for `maker` could be made (into
  // scratch_.stored_key, `key` viewing it); `covered` tells whether the
  // index lists the row.
  bool MakeStoredKey(const KeyMaker& maker, const Batch& batch,
                     const SliceAt* at, Bytes* key, bool* covered);
  void PlanKeyMakers();
  void GiveUp() { given_up_.store(true, std::memory_order_relaxed); }

  PageFile& file_;
  const uint16_t code_page_;
  const TableDef& def_;
  IndexPlans& plans_;
  const size_t watched_plan_;
  std::vector<bool> taken_;        // by plan
  std::vector<size_t> positions_;  // key columns of the taken plans
  std::vector<KeyMaker> makers_;   // by plan
  bool decode_values_ = false;     // some taken plan needs values

  // The pipeline's thread writes these for every row: on cache lines of
  // their own, away from what the copier's thread touches.
  struct alignas(64) Scratch {
    std::vector<Value> values;  // by column position
    std::vector<uint8_t> key;
    std::vector<uint8_t> stored_key;  // room for the longest stored key
    KeyOrderWatch watch;
  };
  Scratch scratch_;

  alignas(64) std::unique_ptr<Batch> filling_;  // the copier's
  std::unique_ptr<BatchQueue<Batch>> queue_;
  std::thread thread_;
  alignas(64) std::atomic<bool> given_up_{false};
};

}  // namespace hvq::jet

#endif  // HVQ_JET_COMPACT_COMPACT_KEY_PIPELINE_H_

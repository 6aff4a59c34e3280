// Keys made on a second thread; see compact_key_pipeline.h.
#include "jet/compact/compact_key_pipeline.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/byte_compare.h"
#include "platform/short_copy.h"

namespace hvq::jet {

// Resets for a new table: the next Observe only records its row and compares nothing.
void KeyOrderWatch::Start(bool unique_drops) {
  unique_drops_ = unique_drops;
  broken_ = false;
  have_last_ = false;
}

// Entries compare as their sort bytes (CompareIndexEntries): the key, then
// the slot as a u24 page (big-endian) and a u8 row. The keys' common
// length mostly decides; only where one key starts the other are the
// whole sort bytes compared.
void KeyOrderWatch::Observe(Bytes key, RowPointer slot) {
  if (have_last_) {
    const size_t common = std::min(key.size(), last_.size());
    // Comparing the common length first avoids building whole sort bytes; only a tie there, where
    // one key starts the other, falls to CompareSortBytes.
    const int prefix =
        common == 0 ? 0 : std::memcmp(key.data(), last_.data(), common);
    const int order = prefix != 0 ? prefix : CompareSortBytes(key, slot);
    // Rows the index leaves out all share key 0x00, so their repeats never count as duplicates.
    const bool listed = !(key.size() == 1 && key[0] == kUnlistedKey[0]);
    // Equal length and equal common prefix means identical keys: 'ab' then 'ab' under unique_drops
    // breaks the order even when the slots ascend.
    const bool repeats =
        unique_drops_ && listed && last_.size() == key.size() && prefix == 0;
    // Once set, broken_ stays set until Start; later rows still replace the last key and slot.
    if (order < 0 || repeats) broken_ = true;
  }
  last_.assign(key.begin(), key.end());
  last_slot_ = slot;
  have_last_ = true;
}

int KeyOrderWatch::CompareSortBytes(Bytes key, RowPointer slot) {
  // Both sort bytes are rebuilt in member vectors, which keep their storage from call to call.
  next_.assign(key.begin(), key.end());
  AppendRowPointer(slot.page, slot.row, &next_);
  last_sort_.assign(last_.begin(), last_.end());
  AppendRowPointer(last_slot_.page, last_slot_.row, &last_sort_);
  return CompareBytes(next_.data(), next_.size(), last_sort_.data(),
                      last_sort_.size());
}

namespace {

// Adds `key` (a listed row's key, else kUnlistedKey with `covered` false)
// as AddRegeneratedKey does; `sort_bytes` is scratch, and may be the
// vector that holds `key`.
Status AddKey(IndexBuild& b, bool covered, Bytes key,
              std::vector<uint8_t>* sort_bytes, RowPointer now, RowPointer slot,
              KeyOrderWatch* watch) {
  // An unlisted row only moves the watch on; no entry is added.
  if (!covered) {
    if (watch != nullptr) watch->Observe(kUnlistedKey, slot);
    return Status::Ok();
  }
  if (watch != nullptr) watch->Observe(key, slot);
  // With a sorter, arrival order does not matter; only the written-ahead tree needs its entries in
  // order.
  if (b.written_ahead == nullptr) return b.sorter->Add(key, now.page, now.row);
  // Out of order, the copy is given back: the entry would be refused.
  if (watch != nullptr && watch->broken()) return Status::Ok();
  if (now.page > kIndexMaxDataPage) {
    return Status::InvalidArgument("index entry out of range");
  }
  // AddRegeneratedKey passes its scratch as both key and sort_bytes; then the copy is skipped and
  // the row pointer is appended in place.
  if (key.data() != sort_bytes->data()) {
    sort_bytes->assign(key.begin(), key.end());
  }
  AppendRowPointer(now.page, now.row, sort_bytes);
  return b.written_ahead->AddSortBytes(*sort_bytes);
}

}  // namespace

Status AddRegeneratedKey(const Format& format, const TableDef& def,
                         IndexBuild& b, const std::vector<Value>& values,
                         RowPointer now, RowPointer slot, KeyOrderWatch* watch,
                         std::vector<uint8_t>* key) {
  // For a row the index leaves out the key is not encoded; AddKey then ignores the key bytes.
  const bool covered = IndexCoversRow(def, *b.index, values);
  if (covered) {
    HVQ_RETURN_IF_ERROR(
        EncodeIndexKeyAt(format, def, *b.index, b.positions, values, key));
  }
  return AddKey(b, covered, *key, key, now, slot, watch);
}

bool KeyPipeline::Takes(const TableDef& def, const IndexBuild& b) {
  // Carried and kept keys come from the source's entries, and a plan without a sorter has nowhere
  // to gather entries.
  if (b.carry || b.keep || b.sorter == nullptr) return false;
  for (size_t pos : b.positions) {
    // Memo and OLE values would need page reads, which the pipeline's thread does not do.
    if (pos >= def.columns.size() || def.columns[pos].is_long_value()) {
      return false;
    }
  }
  return true;
}

KeyPipeline::KeyPipeline(PageFile& file, uint16_t code_page,
                         const TableDef& def, IndexPlans& plans,
                         size_t watched_plan, bool unique_drops)
    : file_(file),
      code_page_(code_page),
      def_(def),
      plans_(plans),
      watched_plan_(watched_plan),
      taken_(plans.builds.size(), false) {
  scratch_.values.resize(def.columns.size());
  for (size_t k = 0; k < plans.builds.size(); ++k) {
    if (!Takes(def, plans.builds[k])) continue;
    taken_[k] = true;
    for (size_t pos : plans.builds[k].positions) positions_.push_back(pos);
  }
  // Sorted and deduplicated, so a column shared by several plans is copied once per row;
  // StoredColumn::slice is found in it by binary search.
  std::sort(positions_.begin(), positions_.end());
  positions_.erase(std::unique(positions_.begin(), positions_.end()),
                   positions_.end());
  PlanKeyMakers();
  scratch_.watch.Start(unique_drops);
  // An unusable watched plan gives up at once, so the compactor copies the table on one thread.
  if (watched_plan != kNoWatch &&
      (watched_plan >= taken_.size() || !taken_[watched_plan])) {
    GiveUp();
  }
}

// A plan's keys come from the stored bytes when each of its columns has a
// stored key and the row-level rules read the same from the slices as from
// values: the columns are found by position (IndexCoversRow looks them up
// by number, so the numbers must be unique).
void KeyPipeline::PlanKeyMakers() {
  makers_.assign(plans_.builds.size(), KeyMaker{});
  bool numbers_unique = true;
  for (size_t i = 0; i < def_.columns.size(); ++i) {
    for (size_t j = i + 1; j < def_.columns.size(); ++j) {
      if (def_.columns[i].number == def_.columns[j].number) {
        numbers_unique = false;
      }
    }
  }
  for (size_t k = 0; k < plans_.builds.size(); ++k) {
    if (!taken_[k]) continue;
    const IndexBuild& b = plans_.builds[k];
    KeyMaker& m = makers_[k];
    // A plan with repeated column numbers, or with fewer found positions than index columns, falls
    // back to decoded values.
    m.from_stored =
        numbers_unique && b.positions.size() == b.index->columns.size();
    m.ignore_nulls = b.index->ignore_nulls();
    for (size_t c = 0; m.from_stored && c < b.positions.size(); ++c) {
      const ColumnDef& col = def_.columns[b.positions[c]];
      StoredColumn sc;
      sc.slice = static_cast<size_t>(std::lower_bound(positions_.begin(),
                                                      positions_.end(),
                                                      b.positions[c]) -
                                     positions_.begin());
      sc.spec.type = col.type;
      sc.spec.ascending = b.index->columns[c].ascending;
      sc.spec.version = file_.format().version;
      sc.spec.sort_order = col.sort_order;
      sc.spec.sort_version = col.sort_version;
      // The loop stops at the first column without a stored key.
      m.from_stored = HasStoredColumnKey(col.type);
      m.columns.push_back(sc);
    }
    if (!m.from_stored) {
      m.columns.clear();
      // One plan needing values makes every row decode all key columns.
      decode_values_ = true;
    }
    // Sized for the longest stored key over every taken plan, so MakeStoredKey writes without
    // growing it.
    scratch_.stored_key.resize(std::max(
        scratch_.stored_key.size(), m.columns.size() * kMaxStoredColumnKey));
  }
}

KeyPipeline::~KeyPipeline() { Stop(); }

// On failure every plan is released, so the caller makes all keys on its own thread.
bool KeyPipeline::Start() {
  try {
    queue_ = std::make_unique<BatchQueue<Batch>>(kBatches);
    filling_ = queue_->TakeFree();
    thread_ = std::thread(&KeyPipeline::Run, this);
  } catch (const std::system_error&) {
    std::fill(taken_.begin(), taken_.end(), false);
    return false;
  } catch (const std::bad_alloc&) {
    std::fill(taken_.begin(), taken_.end(), false);
    return false;
  }
  return true;
}

void KeyPipeline::Add(const std::vector<ColumnSlice>& slices, RowPointer now,
                      RowPointer slot) {
  Batch& b = *filling_;
  b.rows.push_back(QueuedRow{now, slot});
  for (size_t pos : positions_) {
    const ColumnSlice& s = slices[pos];
    const size_t n = s.data.size();
    // Grows to at least kBatchBytes plus slack, so storage usually reaches its final size at once;
    // Clear never shrinks it.
    if (b.bytes.size() - b.used < n) {
      b.bytes.resize(std::max(b.used + n, kBatchBytes + kBatchSlack));
    }
    CopyShort(b.bytes.data() + b.used, s.data.data(), n);
    // Offsets rather than pointers, since a later resize may move bytes.
    b.slices.push_back(SliceAt{static_cast<uint32_t>(b.used),
                               static_cast<uint32_t>(n), s.present});
    b.used += n;
  }
  // A batch is handed over at kBatchRows rows or once its bytes reach kBatchBytes; taking the next
  // free batch waits while all kBatches are in flight.
  if (b.rows.size() >= kBatchRows || b.used >= kBatchBytes) {
    queue_->Push(std::move(filling_));
    filling_ = queue_->TakeFree();
  }
}

void KeyPipeline::Stop() {
  // A second call, as from the destructor after an explicit Stop, returns here because a joined
  // thread is not joinable.
  if (!thread_.joinable()) return;
  // A partly filled batch is pushed; an empty one is not.
  if (!filling_->rows.empty()) queue_->Push(std::move(filling_));
  queue_->Close();
  thread_.join();
}

void KeyPipeline::Run() {
  while (std::unique_ptr<Batch> batch = queue_->Pop()) {
    // After giving up, batches are still drained and recycled, so the copier's Add does not wait
    // forever for a free batch.
    if (!given_up()) {
      // Nothing may escape the thread: memory running out gives up.
      try {
        if (!MakeKeys(*batch)) GiveUp();
      } catch (const std::bad_alloc&) {
        GiveUp();
      }
    }
    batch->Clear();
    queue_->Recycle(std::move(batch));
  }
}

bool KeyPipeline::MakeKeys(const Batch& batch) {
  for (size_t r = 0; r < batch.rows.size(); ++r) {
    if (!MakeRowKeys(batch, r)) return false;
  }
  return true;
}

bool KeyPipeline::MakeRowKeys(const Batch& batch, size_t row_index) {
  const QueuedRow& q = batch.rows[row_index];
  // Each row owns positions_.size() consecutive SliceAt entries, in positions_ order.
  const SliceAt* at = batch.slices.data() + row_index * positions_.size();
  for (size_t i = 0; decode_values_ && i < positions_.size(); ++i) {
    const size_t pos = positions_[i];
    ColumnSlice s;
    s.column = &def_.columns[pos];
    s.present = at[i].present;
    s.data = Bytes(batch.bytes.data() + at[i].offset, at[i].size);
    if (!DecodeSliceInto(file_, s, code_page_, &scratch_.values[pos]).ok()) {
      return false;
    }
  }
  const Format& f = file_.format();
  for (size_t k = 0; k < plans_.builds.size(); ++k) {
    if (!taken_[k]) continue;
    // Only the watched plan's keys reach the watch.
    KeyOrderWatch* watch = k == watched_plan_ ? &scratch_.watch : nullptr;
    IndexBuild& b = plans_.builds[k];
    Status st;
    if (makers_[k].from_stored) {
      bool covered = false;
      Bytes key;
      if (!MakeStoredKey(makers_[k], batch, at, &key, &covered)) return false;
      st = AddKey(b, covered, key, &scratch_.key, q.now, q.slot, watch);
    } else {
      st = AddRegeneratedKey(f, def_, b, scratch_.values, q.now, q.slot, watch,
                             &scratch_.key);
    }
    if (!st.ok()) return false;
  }
  // A broken watched order gives up, just as a failed key does.
  return watched_plan_ == kNoWatch || !scratch_.watch.broken();
}

// An index that ignores nulls leaves out rows whose key columns are all
// null (a Bool is never null), as IndexCoversRow.
bool KeyPipeline::MakeStoredKey(const KeyMaker& maker, const Batch& batch,
                                const SliceAt* at, Bytes* key, bool* covered) {
  uint8_t* const start = scratch_.stored_key.data();
  uint8_t* out = start;
  // Without ignore_nulls every row is listed; with it, any present column or any Bool column lists
  // the row, so two null Text columns leave it out.
  bool listed = !maker.ignore_nulls;
  for (const StoredColumn& c : maker.columns) {
    const SliceAt& a = at[c.slice];
    const Bytes stored(batch.bytes.data() + a.offset, a.size);
    const size_t n = WriteStoredColumnKey(c.spec, a.present, stored, out);
    // Zero bytes written means the stored key could not be made, and the pipeline gives up.
    if (n == 0) return false;
    out += n;
    listed = listed || a.present || c.spec.type == ColumnType::kBool;
  }
  *key = Bytes(start, static_cast<size_t>(out - start));
  *covered = listed;
  return true;
}

}  // namespace hvq::jet

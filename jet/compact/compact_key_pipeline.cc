// Keys made on a second thread; see compact_key_pipeline.h.
#include "jet/compact/compact_key_pipeline.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "jet/index/index_key.h"
#include "platform/byte_compare.h"

namespace hvq::jet {

void KeyOrderWatch::Start(bool unique_drops) {
  unique_drops_ = unique_drops;
  broken_ = false;
  have_last_ = false;
}

// Entries compare as their sort bytes (CompareIndexEntries): the key, then
// the slot as a u24 page (big-endian) and a u8 row.
void KeyOrderWatch::Observe(Bytes key, RowPointer slot) {
  next_.assign(key.begin(), key.end());
  AppendRowPointer(slot.page, slot.row, &next_);
  if (have_last_) {
    const bool descends = CompareBytes(next_.data(), next_.size(), last_.data(),
                                       last_.size()) < 0;
    const bool listed = !(key.size() == 1 && key[0] == kUnlistedKey[0]);
    const bool repeats =
        unique_drops_ && listed && last_key_size_ == key.size() &&
        CompareBytes(next_.data(), key.size(), last_.data(), key.size()) == 0;
    if (descends || repeats) broken_ = true;
  }
  std::swap(last_, next_);
  last_key_size_ = key.size();
  have_last_ = true;
}

Status AddRegeneratedKey(const Format& format, const TableDef& def,
                         IndexBuild& b, const std::vector<Value>& values,
                         RowPointer now, RowPointer slot, KeyOrderWatch* watch,
                         std::vector<uint8_t>* key) {
  if (!IndexCoversRow(def, *b.index, values)) {
    if (watch != nullptr) watch->Observe(kUnlistedKey, slot);
    return Status::Ok();
  }
  HVQ_RETURN_IF_ERROR(
      EncodeIndexKeyAt(format, def, *b.index, b.positions, values, key));
  if (watch != nullptr) watch->Observe(*key, slot);
  if (b.written_ahead == nullptr) return b.sorter->Add(*key, now.page, now.row);
  // Out of order, the copy is given back: the entry would be refused.
  if (watch != nullptr && watch->broken()) return Status::Ok();
  if (now.page > kIndexMaxDataPage) {
    return Status::InvalidArgument("index entry out of range");
  }
  AppendRowPointer(now.page, now.row, key);
  return b.written_ahead->AddSortBytes(*key);
}

bool KeyPipeline::Takes(const TableDef& def, const IndexBuild& b) {
  if (b.carry || b.keep || b.sorter == nullptr) return false;
  for (size_t pos : b.positions) {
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
  std::sort(positions_.begin(), positions_.end());
  positions_.erase(std::unique(positions_.begin(), positions_.end()),
                   positions_.end());
  scratch_.watch.Start(unique_drops);
  if (watched_plan != kNoWatch &&
      (watched_plan >= taken_.size() || !taken_[watched_plan])) {
    GiveUp();
  }
}

KeyPipeline::~KeyPipeline() { Stop(); }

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
    SliceAt a;
    a.present = s.present;
    a.offset = static_cast<uint32_t>(b.bytes.size());
    a.size = static_cast<uint32_t>(s.data.size());
    b.bytes.insert(b.bytes.end(), s.data.begin(), s.data.end());
    b.slices.push_back(a);
  }
  if (b.rows.size() >= kBatchRows || b.bytes.size() >= kBatchBytes) {
    queue_->Push(std::move(filling_));
    filling_ = queue_->TakeFree();
  }
}

void KeyPipeline::Stop() {
  if (!thread_.joinable()) return;
  if (!filling_->rows.empty()) queue_->Push(std::move(filling_));
  queue_->Close();
  thread_.join();
}

void KeyPipeline::Run() {
  while (std::unique_ptr<Batch> batch = queue_->Pop()) {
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
  const SliceAt* at = batch.slices.data() + row_index * positions_.size();
  for (size_t i = 0; i < positions_.size(); ++i) {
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
    KeyOrderWatch* watch = k == watched_plan_ ? &scratch_.watch : nullptr;
    Status st = AddRegeneratedKey(f, def_, plans_.builds[k], scratch_.values,
                                  q.now, q.slot, watch, &scratch_.key);
    if (!st.ok()) return false;
  }
  return watched_plan_ == kNoWatch || !scratch_.watch.broken();
}

}  // namespace hvq::jet

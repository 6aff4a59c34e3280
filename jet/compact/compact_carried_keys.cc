// Carried index keys of the compaction; see compact_carried_keys.h.
#include "jet/compact/compact_carried_keys.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "jet/index/index_key.h"
#include "jet/index/index_walk.h"
#include "jet/page/byte_order.h"
#include "jet/record/row.h"

namespace hvq::jet {
namespace {

// A source entry as the walk met it, spilled as
//   u32 from | u32 walk position | u32 leaf page | u32 offset | key
// (all big-endian), so the records sort by the row they name, then in
// walk order.
constexpr size_t kWalkedHeader = 16;

struct WalkedEntry {
  uint32_t from = 0;
  uint32_t seq = 0;
  uint32_t leaf_page = 0;
  uint32_t offset = 0;
  Bytes key;
};

WalkedEntry ParseWalked(std::string_view r) {
  const auto* p = reinterpret_cast<const uint8_t*>(r.data());
  return WalkedEntry{LoadU32Be(p), LoadU32Be(p + 4), LoadU32Be(p + 8),
                     LoadU32Be(p + 12),
                     Bytes(p + kWalkedHeader, r.size() - kWalkedHeader)};
}

// Gathers the entries of a source index's walk, in the order of the rows
// they name.
class WalkedEntries {
 public:
  explicit WalkedEntries(size_t budget) : sorter_(budget) {}

  Status Add(const IndexWalkEntry& w) {
    if (seq_ == std::numeric_limits<uint32_t>::max()) {
      return Status::Corruption("index has too many entries", w.leaf_page,
                                w.offset);
    }
    record_.resize(kWalkedHeader + w.entry->key.size());
    StoreU32Be(record_.data(),
               RowPointer{w.entry->data_page, w.entry->data_row}.ToU32());
    StoreU32Be(record_.data() + 4, seq_++);
    StoreU32Be(record_.data() + 8, w.leaf_page);
    StoreU32Be(record_.data() + 12, w.offset);
    std::copy(w.entry->key.begin(), w.entry->key.end(),
              record_.begin() + kWalkedHeader);
    return sorter_.Add(std::string_view(
        reinterpret_cast<const char*>(record_.data()), record_.size()));
  }

  SpillSorter& sorter() { return sorter_; }

 private:
  SpillSorter sorter_;
  std::vector<uint8_t> record_;
  uint32_t seq_ = 0;
};

// Goes through the row moves and the walked entries together, both in
// order of the source slot: each entry naming a copied row goes to
// Entry() (`first` for the row's earliest in walk order), then each move
// to Done() (`listed` when an entry named it). Entries of rows that are
// gone are passed over.
class MoveMerge {
 public:
  virtual ~MoveMerge() = default;

  // `walked` may be null: no entries.
  Status Run(RowMoves& moves, SpillSorter* walked) {
    HVQ_RETURN_IF_ERROR(moves.Sort());
    RowMoves::Reader reader(moves);
    reader_ = &reader;
    HVQ_RETURN_IF_ERROR(Advance());
    if (walked != nullptr) {
      HVQ_RETURN_IF_ERROR(walked->Drain(
          [this](std::string_view r) { return Take(ParseWalked(r)); }));
    }
    while (have_move_) {
      HVQ_RETURN_IF_ERROR(Done(move_, listed_));
      HVQ_RETURN_IF_ERROR(Advance());
    }
    return Status::Ok();
  }

 protected:
  virtual Status Entry(const RowMove& m, const WalkedEntry& e, bool first) = 0;
  virtual Status Done(const RowMove& m, bool listed) = 0;

 private:
  Status Advance() {
    HVQ_ASSIGN_OR_RETURN(have_move_, reader_->Next(&move_));
    listed_ = false;
    return Status::Ok();
  }

  Status Take(const WalkedEntry& e) {
    while (have_move_ && move_.from < e.from) {
      HVQ_RETURN_IF_ERROR(Done(move_, listed_));
      HVQ_RETURN_IF_ERROR(Advance());
    }
    if (!have_move_ || move_.from != e.from) return Status::Ok();
    const bool first = !listed_;
    listed_ = true;
    return Entry(move_, e, first);
  }

  RowMoves::Reader* reader_ = nullptr;
  RowMove move_;
  bool have_move_ = false;
  bool listed_ = false;
};

// The key of the row the source lists at `from`, regenerated from its
// values (NotSupported where the encoder cannot build it).
Result<std::vector<uint8_t>> RegenerateKey(CompactContext& ctx,
                                           const TableDef& def,
                                           const IndexBuild& b, uint32_t from) {
  const RowPointer at = RowPointer::FromU32(from);
  RowLocation loc;
  std::vector<uint8_t> bytes;
  HVQ_RETURN_IF_ERROR(ResolveRow(ctx.file(), at.page, at.row, &loc, &bytes));
  HVQ_ASSIGN_OR_RETURN(std::vector<ColumnSlice> slices,
                       CrackRow(ctx.format(), def, bytes, loc.data_page, 0));
  std::vector<Value> values(def.columns.size(), Value::Null());
  for (size_t pos : b.positions) {
    HVQ_ASSIGN_OR_RETURN(values[pos],
                         DecodeSlice(ctx.file(), slices[pos], ctx.code_page()));
  }
  return EncodeIndexKey(ctx.format(), def, *b.index, values);
}

// The source's entries of an index (plan `k`) planned to keep its keys,
// moved to the rows' new pointers, keys as stored. Entries of rows that are
// gone or that the index leaves out, and second entries of a row, are
// dropped; rows without an entry get a regenerated key. A source index that
// is not sound (its walk meets a problem, or entries out of order) gives
// every row a regenerated key.
class KeptIndex : public MoveMerge {
 public:
  KeptIndex(CompactContext& ctx, const TableDef& def, IndexBuild& b, size_t k,
            const std::string& which)
      : ctx_(ctx),
        def_(def),
        b_(b),
        k_(k),
        which_(which),
        walked_(ctx.walked_entry_budget()) {}

  // Walks the source's index; true when it is sound (its entries are
  // taken), false when not (every covered row gets a regenerated key).
  Result<bool> WalkSource() {
    std::vector<IndexProblem> problems;
    Status walk = WalkIndex(
        PageSourceFor(ctx_.file()), b_.index->first_page,
        [this](const IndexWalkEntry& w) { return Visit(w); }, &problems);
    if (walk.ok() && problems.empty() && !out_of_order_) return true;
    if (!walk.ok() && !out_of_order_ &&
        walk.code() != StatusCode::kCorruption) {
      return walk;  // not damage: a read or sort failure
    }
    return false;
  }

  // Fills the plan's sorter: the walked entries when `sound`, regenerated
  // keys for the covered rows without one.
  Status Fill(RowMoves& moves, bool sound) {
    b_.sorter = std::make_unique<IndexEntrySorter>(kIndexSortBudget);
    return Run(moves, sound ? &walked_.sorter() : nullptr);
  }

  uint64_t regenerated() const { return regenerated_; }

 protected:
  Status Entry(const RowMove& m, const WalkedEntry& e, bool first) override {
    if (!first || m.checks[k_] == kKeyNotCovered) return Status::Ok();
    key_.assign(e.key.begin(), e.key.end());
    const RowPointer now = RowPointer::FromU32(m.to);
    return b_.sorter->Add(key_, now.page, now.row);
  }

  Status Done(const RowMove& m, bool listed) override {
    if (listed || m.checks[k_] == kKeyNotCovered) return Status::Ok();
    auto key = RegenerateKey(ctx_, def_, b_, m.from);
    if (!key.ok()) {
      const RowPointer old = RowPointer::FromU32(m.from);
      return Status::Corruption(which_ +
                                    " has no sound entry for a row whose "
                                    "key cannot be regenerated: " +
                                    key.status().message(),
                                old.page, 0);
    }
    ++regenerated_;
    const RowPointer now = RowPointer::FromU32(m.to);
    return b_.sorter->Add(*key, now.page, now.row);
  }

 private:
  Status Visit(const IndexWalkEntry& w) {
    if (have_prev_ && CompareIndexEntries(prev_, *w.entry) >= 0) {
      out_of_order_ = true;
      return Status::Corruption(which_ + ": entries out of order", w.leaf_page,
                                w.offset);
    }
    prev_ = *w.entry;
    have_prev_ = true;
    return walked_.Add(w);
  }

  CompactContext& ctx_;
  const TableDef& def_;
  IndexBuild& b_;
  const size_t k_;
  const std::string& which_;
  WalkedEntries walked_;
  IndexEntry prev_;
  bool have_prev_ = false;
  bool out_of_order_ = false;
  std::vector<uint8_t> key_;
  uint64_t regenerated_ = 0;
};

// The source's entries of one index, moved to the rows' new pointers. A
// row listed twice is reported at its second entry earliest in walk order.
class CarriedIndex : public MoveMerge {
 public:
  CarriedIndex(const std::string& which,
               const std::map<std::string, std::string>& id_prefixes,
               IndexEntrySorter* sorter)
      : which_(which), id_prefixes_(id_prefixes), sorter_(sorter) {}

  uint64_t entries() const { return entries_; }
  // Corruption naming the earliest repeated entry, if any.
  Status Repeats() const {
    if (!repeated_) return Status::Ok();
    return Status::Corruption(which_ + " lists a row twice", repeat_.leaf_page,
                              repeat_.offset);
  }

 protected:
  Status Entry(const RowMove& m, const WalkedEntry& e, bool first) override {
    if (!first) {
      if (!repeated_ || e.seq < repeat_.seq) {
        repeat_ = e;
        repeated_ = true;
      }
      return Status::Ok();
    }
    ++entries_;
    const RowPointer now = RowPointer::FromU32(m.to);
    key_.assign(e.key.begin(), e.key.end());
    if (!id_prefixes_.empty()) {
      const size_t n = id_prefixes_.begin()->first.size();
      if (key_.size() >= n) {
        auto p = id_prefixes_.find(std::string(key_.begin(), key_.begin() + n));
        if (p != id_prefixes_.end()) {
          std::copy(p->second.begin(), p->second.end(), key_.begin());
        }
      }
    }
    return sorter_->Add(key_, now.page, now.row);
  }

  Status Done(const RowMove&, bool) override { return Status::Ok(); }

 private:
  const std::string& which_;
  const std::map<std::string, std::string>& id_prefixes_;
  IndexEntrySorter* sorter_;
  std::vector<uint8_t> key_;
  uint64_t entries_ = 0;
  bool repeated_ = false;
  WalkedEntry repeat_;
};

// Keys that start with a renumbered Id get the new Id's bytes; Ids in a
// later column sit after bytes of unknown length, so such an index is
// refused.
Result<std::map<std::string, std::string>> IdPrefixesFor(
    CompactContext& ctx, const TableDef& def, const IndexBuild& b,
    const IdRemapper& ids) {
  if (!b.id_first || b.id_later) {
    return Status::NotSupported("an index of table at page " +
                                std::to_string(def.first_page) +
                                " is keyed on renumbered Ids after other "
                                "columns and cannot be regenerated");
  }
  return ids.KeyPrefixes(ctx.format(), def, *b.index);
}

// The source's entries of an index whose keys could not be regenerated.
// A walk that fails reports a repeated row it met before failing first.
Status CarryIndex(CompactContext& ctx, const TableDef& def, IndexBuild& b,
                  const IdRemapper& ids, RowMoves& moves, bool ids_changed,
                  uint64_t live_rows, const std::string& which) {
  std::map<std::string, std::string> id_prefixes;
  if (b.has_id_column && ids_changed) {
    HVQ_ASSIGN_OR_RETURN(id_prefixes, IdPrefixesFor(ctx, def, b, ids));
  }
  b.sorter = std::make_unique<IndexEntrySorter>(kIndexSortBudget);
  WalkedEntries walked(ctx.walked_entry_budget());
  Status walk;
  if (b.index->first_page != 0) {
    walk =
        WalkIndex(PageSourceFor(ctx.file()), b.index->first_page,
                  [&walked](const IndexWalkEntry& w) { return walked.Add(w); });
  }
  CarriedIndex carried(which, id_prefixes, b.sorter.get());
  Status merged = carried.Run(moves, &walked.sorter());
  HVQ_RETURN_IF_ERROR(carried.Repeats());
  HVQ_RETURN_IF_ERROR(walk);
  HVQ_RETURN_IF_ERROR(merged);
  if (carried.entries() != live_rows && !b.index->ignore_nulls()) {
    return Status::Corruption(which + " names " +
                                  std::to_string(carried.entries()) + " of " +
                                  std::to_string(live_rows) +
                                  " rows and its keys cannot be regenerated",
                              b.index->first_page, 0);
  }
  return Status::Ok();
}

}  // namespace

Status CarryKeys(CompactContext& ctx, const SourceTable& table,
                 IndexPlans& plans, const IdRemapper& ids, RowMoves moves,
                 bool ids_changed, uint64_t live_rows) {
  const TableDef& def = table.def;
  // Sorted first, the moves give back their sort memory before any walk.
  if (std::any_of(plans.builds.begin(), plans.builds.end(),
                  [](const IndexBuild& b) { return b.keep || b.carry; })) {
    HVQ_RETURN_IF_ERROR(moves.Sort());
  }
  for (size_t k = 0; k < plans.builds.size(); ++k) {
    IndexBuild& b = plans.builds[k];
    const std::string which =
        "index " + std::to_string(k) + " of table '" + table.name + "'";
    if (b.keep) {
      KeptIndex kept(ctx, def, b, k, which);
      HVQ_ASSIGN_OR_RETURN(bool sound, kept.WalkSource());
      HVQ_RETURN_IF_ERROR(kept.Fill(moves, sound));
      if (sound) {
        ++ctx.stats().indexes_kept;
        ctx.stats().keys_regenerated += kept.regenerated();
      } else {
        ++ctx.stats().indexes_rebuilt;
      }
      continue;
    }
    if (!b.carry) {
      ++ctx.stats().indexes_rebuilt;
      continue;
    }
    ++ctx.stats().indexes_carried;
    if (!plans.any_may_carry) {
      return Status::NotSupported(which + ": a key could not be regenerated");
    }
    HVQ_RETURN_IF_ERROR(
        CarryIndex(ctx, def, b, ids, moves, ids_changed, live_rows, which));
  }
  return Status::Ok();
}

}  // namespace hvq::jet

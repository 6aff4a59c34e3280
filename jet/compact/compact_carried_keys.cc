// Carried index keys of the compaction; see compact_carried_keys.h.
#include "jet/compact/compact_carried_keys.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "jet/index/index_key.h"
#include "jet/index/index_walk.h"
#include "jet/record/row.h"

namespace hvq::jet {
namespace {

// Finds the move of a row by the slot the source lists it at: the moves
// (sorted by that slot) of each source page start at a known place, so a
// look-up searches one page's rows. 4 bytes per page of the table's span.
class MoveIndex {
 public:
  explicit MoveIndex(const RowMoves& moves) : moves_(moves) {
    if (moves.empty()) return;
    first_page_ = moves.front().from >> 8;
    const uint32_t last_page = moves.back().from >> 8;
    starts_.assign(size_t{last_page - first_page_} + 2, 0);
    size_t at = 0;
    for (uint32_t p = 0; p + 1 < starts_.size(); ++p) {
      starts_[p] = static_cast<uint32_t>(at);
      while (at < moves.size() && (moves[at].from >> 8) == first_page_ + p) {
        ++at;
      }
    }
    starts_.back() = static_cast<uint32_t>(moves.size());
  }

  // The move of the row listed at `from`, or moves.end().
  RowMoves::const_iterator Find(uint32_t from) const {
    const uint32_t page = from >> 8;
    if (starts_.empty() || page < first_page_ ||
        page - first_page_ + 1 >= starts_.size()) {
      return moves_.end();
    }
    auto begin = moves_.begin() + starts_[page - first_page_];
    auto end = moves_.begin() + starts_[page - first_page_ + 1];
    auto it = std::lower_bound(
        begin, end, from,
        [](const RowMove& m, uint32_t v) { return m.from < v; });
    return it != end && it->from == from ? it : moves_.end();
  }

 private:
  const RowMoves& moves_;
  uint32_t first_page_ = 0;
  std::vector<uint32_t> starts_;  // by page - first_page_, then the end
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

// The source's entries of an index planned to keep its keys, moved to the
// rows' new pointers, keys as stored. Entries of rows that are gone or that the
// index leaves out, and second entries of a row, are dropped; rows without an
// entry get a regenerated key. A source index that is not sound (its walk meets
// a problem, or entries out of order) gives every row a regenerated key.
class KeptIndex {
 public:
  KeptIndex(CompactContext& ctx, const TableDef& def, IndexBuild& b,
            const RowMoves& moves, const std::string& which)
      : ctx_(ctx),
        def_(def),
        b_(b),
        moves_(moves),
        index_(moves),
        which_(which),
        seen_(moves.size(), false) {}

  // True when the source's entries were taken; false when the source's
  // index is not sound (nothing taken).
  Result<bool> TakeSourceEntries() {
    std::vector<IndexProblem> problems;
    Status walk = WalkIndex(
        PageSourceFor(ctx_.file()), b_.index->first_page,
        [this](const IndexWalkEntry& w) { return Visit(w); }, &problems);
    if (walk.ok() && problems.empty() && !out_of_order_) return true;
    if (!walk.ok() && !out_of_order_ &&
        walk.code() != StatusCode::kCorruption) {
      return walk;  // not damage: a read or sort failure
    }
    b_.sorter = std::make_unique<IndexEntrySorter>(kIndexSortBudget);
    std::fill(seen_.begin(), seen_.end(), false);
    return false;
  }

  // Entries for the live rows the index covers and the walk did not list
  // (every covered row after a failed TakeSourceEntries).
  Status AddMissing() {
    for (size_t at = 0; at < moves_.size(); ++at) {
      const RowMove& m = moves_[at];
      if (seen_[at] || b_.key_checks[m.ordinal] == kKeyNotCovered) continue;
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
      HVQ_RETURN_IF_ERROR(b_.sorter->Add(*key, now.page, now.row));
    }
    return Status::Ok();
  }

  uint64_t regenerated() const { return regenerated_; }

 private:
  Status Visit(const IndexWalkEntry& w) {
    if (have_prev_ && CompareIndexEntries(prev_, *w.entry) >= 0) {
      out_of_order_ = true;
      return Status::Corruption(which_ + ": entries out of order", w.leaf_page,
                                w.offset);
    }
    prev_ = *w.entry;
    have_prev_ = true;
    const uint32_t from =
        RowPointer{w.entry->data_page, w.entry->data_row}.ToU32();
    auto it = index_.Find(from);
    if (it == moves_.end()) return Status::Ok();
    const size_t at = static_cast<size_t>(it - moves_.begin());
    const uint32_t check = b_.key_checks[it->ordinal];
    if (seen_[at] || check == kKeyNotCovered) return Status::Ok();
    seen_[at] = true;
    const RowPointer now = RowPointer::FromU32(it->to);
    return b_.sorter->Add(w.entry->key, now.page, now.row);
  }

  CompactContext& ctx_;
  const TableDef& def_;
  IndexBuild& b_;
  const RowMoves& moves_;
  MoveIndex index_;
  const std::string& which_;
  std::vector<bool> seen_;
  IndexEntry prev_;
  bool have_prev_ = false;
  bool out_of_order_ = false;
  uint64_t regenerated_ = 0;
};

// The source's entries of one index, moved to the rows' new pointers.
class CarriedIndex {
 public:
  CarriedIndex(const std::string& which, const RowMoves& moves,
               const std::map<std::string, std::string>& id_prefixes,
               IndexEntrySorter* sorter)
      : which_(which),
        moves_(moves),
        index_(moves),
        id_prefixes_(id_prefixes),
        sorter_(sorter),
        seen_(moves.size(), false) {}

  Status Visit(const IndexWalkEntry& w) {
    const uint32_t old =
        RowPointer{w.entry->data_page, w.entry->data_row}.ToU32();
    auto it = index_.Find(old);
    if (it == moves_.end()) return Status::Ok();  // an entry of a deleted row
    const size_t at = static_cast<size_t>(it - moves_.begin());
    if (seen_[at]) {
      return Status::Corruption(which_ + " lists a row twice", w.leaf_page,
                                w.offset);
    }
    seen_[at] = true;
    ++entries_;
    const RowPointer now = RowPointer::FromU32(it->to);
    if (id_prefixes_.empty()) {
      return sorter_->Add(w.entry->key, now.page, now.row);
    }
    std::vector<uint8_t> key = w.entry->key;
    const size_t n = id_prefixes_.begin()->first.size();
    if (key.size() >= n) {
      auto p = id_prefixes_.find(std::string(key.begin(), key.begin() + n));
      if (p != id_prefixes_.end()) {
        std::copy(p->second.begin(), p->second.end(), key.begin());
      }
    }
    return sorter_->Add(key, now.page, now.row);
  }

  uint64_t entries() const { return entries_; }

 private:
  const std::string& which_;
  const RowMoves& moves_;
  MoveIndex index_;
  const std::map<std::string, std::string>& id_prefixes_;
  IndexEntrySorter* sorter_;
  std::vector<bool> seen_;
  uint64_t entries_ = 0;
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
Status CarryIndex(CompactContext& ctx, const TableDef& def, IndexBuild& b,
                  const IdRemapper& ids, const RowMoves& moves,
                  bool ids_changed, uint64_t live_rows,
                  const std::string& which) {
  std::map<std::string, std::string> id_prefixes;
  if (b.has_id_column && ids_changed) {
    HVQ_ASSIGN_OR_RETURN(id_prefixes, IdPrefixesFor(ctx, def, b, ids));
  }
  b.sorter = std::make_unique<IndexEntrySorter>(kIndexSortBudget);
  CarriedIndex carried(which, moves, id_prefixes, b.sorter.get());
  if (b.index->first_page != 0) {
    HVQ_RETURN_IF_ERROR(WalkIndex(
        PageSourceFor(ctx.file()), b.index->first_page,
        [&carried](const IndexWalkEntry& w) { return carried.Visit(w); }));
  }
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
                 IndexPlans& plans, const IdRemapper& ids,
                 const RowMoves& moves, bool ids_changed, uint64_t live_rows) {
  const TableDef& def = table.def;
  for (size_t k = 0; k < plans.builds.size(); ++k) {
    IndexBuild& b = plans.builds[k];
    const std::string which =
        "index " + std::to_string(k) + " of table '" + table.name + "'";
    if (b.keep) {
      KeptIndex kept(ctx, def, b, moves, which);
      HVQ_ASSIGN_OR_RETURN(bool sound, kept.TakeSourceEntries());
      HVQ_RETURN_IF_ERROR(kept.AddMissing());
      b.key_checks = {};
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

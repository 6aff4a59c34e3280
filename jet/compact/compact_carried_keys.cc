// Carried index keys of the compaction; see compact_carried_keys.h.
#include "jet/compact/compact_carried_keys.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "jet/index/index_walk.h"

namespace hvq::jet {
namespace {

// The source's entries of one index, moved to the rows' new pointers.
class CarriedIndex {
 public:
  CarriedIndex(const std::string& which, const RowMoves& moves,
               const std::map<std::string, std::string>& id_prefixes,
               IndexEntrySorter* sorter)
      : which_(which),
        moves_(moves),
        id_prefixes_(id_prefixes),
        sorter_(sorter),
        seen_(moves.size(), false) {}

  Status Visit(const IndexWalkEntry& w) {
    const uint32_t old =
        RowPointer{w.entry->data_page, w.entry->data_row}.ToU32();
    auto it = std::lower_bound(moves_.begin(), moves_.end(),
                               std::make_pair(old, uint32_t{0}));
    if (it == moves_.end() || it->first != old) {
      return Status::Ok();  // an entry of a deleted row
    }
    const size_t at = static_cast<size_t>(it - moves_.begin());
    if (seen_[at]) {
      return Status::Corruption(which_ + " lists a row twice", w.leaf_page,
                                w.offset);
    }
    seen_[at] = true;
    ++entries_;
    const RowPointer now = RowPointer::FromU32(it->second);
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

}  // namespace

Status CarryKeys(CompactContext& ctx, const SourceTable& table,
                 IndexPlans& plans, const IdRemapper& ids,
                 const RowMoves& moves, bool ids_changed, uint64_t live_rows) {
  const TableDef& def = table.def;
  for (size_t k = 0; k < plans.builds.size(); ++k) {
    IndexBuild& b = plans.builds[k];
    if (!b.carry) {
      ++ctx.stats().indexes_rebuilt;
      continue;
    }
    ++ctx.stats().indexes_carried;
    const std::string which =
        "index " + std::to_string(k) + " of table '" + table.name + "'";
    if (!plans.any_may_carry) {
      return Status::NotSupported(which + ": a key could not be regenerated");
    }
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
  }
  return Status::Ok();
}

}  // namespace hvq::jet

// Index plans of the compaction; see compact_index_plan.h.
#include "jet/compact/compact_index_plan.h"

#include <algorithm>
#include <string>

#include "jet/index/index_key.h"

namespace hvq::jet {
namespace {

// Types whose keys index_key always encodes: Boolean and the fixed-size
// types of Jet 3/4 (BigInt is ACE's).
bool AlwaysEncodable(ColumnType t) {
  return t == ColumnType::kBool ||
         (FixedDataSize(t) != 0 && t != ColumnType::kBigInt);
}

// Fills the column positions and Id flags of `b` (index `k` of `def`).
Status PlanColumns(const TableDef& def, size_t k,
                   const std::vector<size_t>& id_positions, IndexBuild* b) {
  for (const IndexColumn& ic : b->index->columns) {
    size_t pos = def.columns.size();
    for (size_t i = 0; i < def.columns.size(); ++i) {
      if (def.columns[i].number == ic.column_number) pos = i;
    }
    if (pos == def.columns.size()) {
      return Status::Corruption("index " + std::to_string(k) +
                                    " names missing column " +
                                    std::to_string(ic.column_number),
                                def.first_page, def.layout.real_indexes);
    }
    b->positions.push_back(pos);
    if (!AlwaysEncodable(def.columns[pos].type)) b->may_carry = true;
    if (std::find(id_positions.begin(), id_positions.end(), pos) !=
        id_positions.end()) {
      (b->positions.size() == 1 ? b->id_first : b->id_later) = true;
      b->has_id_column = true;
    }
  }
  return Status::Ok();
}

// True when some key column is text in a collation the encoder lacks (or
// the key columns cannot be described at all).
bool NeedsCarriedKeys(const Format& format, const TableDef& def,
                      const RealIndexDef& index) {
  auto specs = KeySpecsFor(format, def, index);
  if (!specs.ok()) return true;
  for (const KeyColumnSpec& s : *specs) {
    if ((s.type == ColumnType::kText || s.type == ColumnType::kMemo) &&
        CollationFor(s) == TextCollation::kUnsupported) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<IndexPlans> PlanIndexes(const Format& format, const TableDef& def,
                               const std::vector<size_t>& id_positions) {
  IndexPlans plans;
  plans.builds.resize(def.real_indexes.size());
  for (size_t k = 0; k < def.real_indexes.size(); ++k) {
    IndexBuild& b = plans.builds[k];
    b.index = &def.real_indexes[k];
    HVQ_RETURN_IF_ERROR(PlanColumns(def, k, id_positions, &b));
    b.carry = NeedsCarriedKeys(format, def, *b.index);
    b.collated =
        std::any_of(b.positions.begin(), b.positions.end(),
                    [&](size_t pos) { return def.columns[pos].is_text(); });
    // Keys holding no text have one encoding: regenerated, they are the
    // source's bytes, without the per-row map that keeping them needs.
    b.keep =
        !b.carry && !b.has_id_column && b.collated && b.index->first_page != 0;
    plans.any_keep = plans.any_keep || b.keep;
    b.may_carry = b.may_carry || b.carry;
    plans.any_may_carry = plans.any_may_carry || b.may_carry;
  }
  const size_t budget = IndexSortBudget(plans.builds.size());
  for (IndexBuild& b : plans.builds) {
    b.sorter = std::make_unique<IndexEntrySorter>(budget);
  }
  return plans;
}

void RegenerateAllKeys(IndexPlans& plans) {
  for (IndexBuild& b : plans.builds) b.keep = false;
  plans.any_keep = false;
}

IndexBuild* PrimaryKeyPlan(const TableDef& def, IndexPlans& plans) {
  IndexBuild* pk = nullptr;
  for (const LogicalIndexDef& li : def.logical_indexes) {
    if (li.is_primary() && li.real_index < def.real_indexes.size()) {
      pk = &plans.builds[li.real_index];
    }
  }
  return pk;
}

}  // namespace hvq::jet

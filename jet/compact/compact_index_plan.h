// Compaction stage 3, index plans: how each real index of a table gets
// its entries in the copy.
//
// Every index is rebuilt with one entry per live row. Its keys are
// regenerated from the row values where every key column can be encoded;
// an index with a text column in a collation the key encoder does not
// know is planned from the start to carry the source's keys instead. A
// plan that starts regenerating may still turn to carrying during the
// copy (a value or key the encoder refuses); `may_carry` marks the plans
// for which that can happen, so the copier keeps the old -> new row
// pointers carrying needs. Each plan owns the sorter its entries gather in.
//
// Errors: Corruption when an index names a column the table lacks.
#ifndef HVQ_JET_COMPACT_COMPACT_INDEX_PLAN_H_
#define HVQ_JET_COMPACT_COMPACT_INDEX_PLAN_H_

#include <memory>
#include <vector>

#include "jet/index/streaming_index_writer.h"
#include "jet/page/format.h"
#include "jet/record/table_def.h"
#include "platform/status.h"

namespace hvq::jet {

// One real index of the table being copied.
struct IndexBuild {
  const RealIndexDef* index = nullptr;
  std::vector<size_t> positions;  // of its columns in def.columns
  bool carry = false;             // keys carried from the source's entries
  bool may_carry = false;         // some column may not be encodable
  bool has_id_column = false;     // keyed on a remapped Id column
  bool id_first = false;          // ... as its first column
  bool id_later = false;          // ... as a later column
  std::unique_ptr<IndexEntrySorter> sorter;
};

struct IndexPlans {
  std::vector<IndexBuild> builds;  // by real index
  bool any_may_carry = false;
};

// Plans every real index of `def`; `id_positions` are its Id columns.
Result<IndexPlans> PlanIndexes(const Format& format, const TableDef& def,
                               const std::vector<size_t>& id_positions);

// The plan of the table's primary-key index, or null without one.
IndexBuild* PrimaryKeyPlan(const TableDef& def, IndexPlans& plans);

}  // namespace hvq::jet

#endif  // HVQ_JET_COMPACT_COMPACT_INDEX_PLAN_H_

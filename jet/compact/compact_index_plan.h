// Compaction stage 3, index plans: how each real index of a table gets
// its entries in the copy.
//
// Every index is rebuilt with one entry per live row. An index whose keys
// hold text and no object Id is planned to keep the source's key bytes
// (`keep`): those are the keys the engine that wrote the file computes
// under its collation, which our encoder may not match for every
// character. The copier then only notes which rows the index covers
// (a check byte in each row's move); stage 6 takes the source's entries, or
// regenerates every key where the source's index turns out not to be sound.
// Other indexes (keys without text, which have one encoding, and keys on Ids)
// have their keys regenerated from the row values where every key column can be
// encoded; an index with a text column in a collation the key encoder does not
// know is planned from the start to carry the source's keys instead. A plan
// that starts regenerating may still turn to carrying during the copy (a value
// or key the encoder refuses); `may_carry` marks the plans for which that can
// happen. The copier keeps the old -> new row pointers that kept and carried
// keys need. Each plan owns the sorter its entries gather in; the sorters of
// a table share one budget (IndexSortBudget), so a table with many indexes
// does not hold more sort memory than one with a few.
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
  bool keep = false;              // the source's keys kept (sound index)
  bool collated = false;          // some key column is text
  std::unique_ptr<IndexEntrySorter> sorter;
  // Instead of the sorter, while its entries are known to arrive in order
  // (the primary key of a table copied in that key's order): its leaves,
  // written as they come.
  std::unique_ptr<StreamingIndexWriter> written_ahead;
};

struct IndexPlans {
  std::vector<IndexBuild> builds;  // by real index
  bool any_may_carry = false;
  bool any_keep = false;
};

// The check byte of a row in an index keeping the source's keys (its row
// move holds one per plan): the index leaves the row out, or covers it and
// its key is taken as the source stores it.
inline constexpr uint8_t kKeyNotCovered = 0;
inline constexpr uint8_t kKeyAsStored = 1;

// Plans every real index of `def`; `id_positions` are its Id columns.
Result<IndexPlans> PlanIndexes(const Format& format, const TableDef& def,
                               const std::vector<size_t>& id_positions);

// Turns every plan that keeps the source's keys to regenerating them (for
// a table that gets rows from elsewhere than the source).
void RegenerateAllKeys(IndexPlans& plans);

// The plan of the table's primary-key index, or null without one.
IndexBuild* PrimaryKeyPlan(const TableDef& def, IndexPlans& plans);

}  // namespace hvq::jet

#endif  // HVQ_JET_COMPACT_COMPACT_INDEX_PLAN_H_

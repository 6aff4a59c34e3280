// Consistency check of a table's indexes against its rows.
//
// For every real index of a table:
//  - the tree walks cleanly (see index_walk.h; damage stops that index);
//  - entries are in strictly ascending order of their full bytes;
//  - every entry points at a live row (the slot a row is listed at, as
//    Database::ScanRows reports it), and no row has two entries;
//  - every live row has an entry, except rows whose indexed columns are all
//    null in an index that ignores nulls, which must have none;
//  - where the key can be regenerated from the row's values (index_key.h),
//    it equals the entry's key bytes. Keys we cannot regenerate are counted,
//    not reported.
// Problems name a page and a byte offset within it: the index page and
// entry offset for entry problems, the data page for rows without entries.
// Memory does not grow with the row count beyond one bit per possible row
// slot (256 per page, so 32 bytes per page up to the table's last one with
// a live row: 15 MiB for a 2 GB file): entries are sorted by row slot in
// 16 MiB plus 4 MiB of merge buffers, spilling to a temporary file beyond
// it. Data pages are read twice (the scan of live rows, one pass in slot
// order for all indexes, overflow rows aside), index pages once. Problems
// about one row come in slot order, after the problems found while
// walking.
#ifndef HVQ_JET_CHECK_INDEX_CHECK_H_
#define HVQ_JET_CHECK_INDEX_CHECK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jet/index/index_walk.h"
#include "jet/record/table_def.h"
#include "platform/status.h"

namespace hvq::jet {

class Database;

struct IndexCheckStats {
  uint32_t indexes = 0;
  uint64_t entries = 0;
  uint64_t keys_compared = 0;       // regenerated and compared
  uint64_t keys_not_encodable = 0;  // NotSupported by index_key
};

// Checks every real index of `def` against its rows; appends findings to
// `problems`. Fails only when the table's rows cannot be read at all.
Status CheckTableIndexes(Database& db, const TableDef& def,
                         std::vector<IndexProblem>* problems,
                         IndexCheckStats* stats = nullptr);

// The same check for a caller that scans the table's rows itself (and has
// made sure they all decode): MarkLive every row the scan lists, at the
// slot that lists it, then Finish once. `stats` must not be null.
class TableIndexCheck {
 public:
  TableIndexCheck(Database& db, const TableDef& def,
                  std::vector<IndexProblem>* problems, IndexCheckStats* stats);
  ~TableIndexCheck();
  TableIndexCheck(const TableIndexCheck&) = delete;
  TableIndexCheck& operator=(const TableIndexCheck&) = delete;

  void MarkLive(uint32_t page, uint8_t row);
  Status Finish();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Checks every table (user and system) of the database.
Status CheckAllIndexes(Database& db, std::vector<IndexProblem>* problems,
                       IndexCheckStats* stats = nullptr);

// "page 12, offset 0x1e0: what" for reports.
std::string FormatIndexProblem(const IndexProblem& problem);

}  // namespace hvq::jet

#endif  // HVQ_JET_CHECK_INDEX_CHECK_H_

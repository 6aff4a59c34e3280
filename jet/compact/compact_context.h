// What every stage of one compaction shares: the open source, the copy's
// page output with its next free page, the options and the statistics.
//
// Pages of the copy are handed out in increasing order from page 2 (pages
// 0 and 1 are the header and the global usage map); the copy ends at the
// last page handed out. No page is handed out at or past the index
// format's data-page limit.
#ifndef HVQ_JET_COMPACT_COMPACT_CONTEXT_H_
#define HVQ_JET_COMPACT_COMPACT_CONTEXT_H_

#include <cstdint>
#include <set>
#include <string>
#include <tuple>

#include "jet/compact/compact.h"
#include "jet/compact/compact_row_moves.h"
#include "jet/db/database.h"
#include "jet/page/byte_order.h"
#include "jet/page/format.h"
#include "jet/page/page_allocator.h"
#include "jet/page/page_file.h"
#include "jet/page/page_writer.h"
#include "jet/record/loss.h"
#include "platform/status.h"

namespace hvq::jet {

class CompactContext {
 public:
  CompactContext(Database& db, PageWriter& out, const CompactOptions& options,
                 CompactStats* stats)
      : db_(db),
        out_(out),
        options_(options),
        stats_(*stats),
        pages_(kGlobalUsageMapPage + 1,
               Status::NotSupported("the copy would exceed the page limit")) {}

  Database& db() { return db_; }
  PageFile& file() { return db_.pages(); }
  const Format& format() const { return db_.format(); }
  uint16_t code_page() const { return db_.header().code_page; }
  CompactStats& stats() { return stats_; }

  // The next page of the copy.
  Result<uint32_t> Allocate() { return pages_.Next(); }
  // Writes `bytes` as page `page` of the copy.
  Status Sink(uint32_t page, Bytes bytes);
  // The two above for the writers of pages.
  PageAllocator allocator() { return pages_.Allocator(); }
  PageSink sink() {
    return [this](uint32_t page, Bytes bytes) { return Sink(page, bytes); };
  }
  // Pages handed out so far (the copy's length in pages).
  uint32_t next_page() const { return pages_.end(); }

  // Memory for a table's row moves, and for one source index's walked
  // entries, before they spill.
  size_t row_move_budget() const {
    return options_.move_sort_budget != 0 ? options_.move_sort_budget
                                          : kRowMoveSortBudget;
  }
  size_t walked_entry_budget() const {
    return options_.move_sort_budget != 0 ? options_.move_sort_budget
                                          : kWalkedEntrySortBudget;
  }

  // Salvaging (the default) rather than failing on damage.
  bool salvaging() const { return !options_.strict; }
  bool keys_on_second_thread() const { return options_.keys_on_second_thread; }
  // A list for a salvaging scan to fill (null when strict); hand it back
  // through RecordLosses.
  LossList* ScratchLosses() {
    scratch_.clear();
    return salvaging() ? &scratch_ : nullptr;
  }
  // Records losses (each place once, however many passes meet it), named
  // after the table being copied unless they carry a name.
  void RecordLosses(const LossList& losses);
  void RecordLoss(Loss loss);
  void set_current_table(const std::string& name) { current_table_ = name; }
  const LossList& losses() const { return losses_; }

  // Where a run stands: pages handed out, statistics and losses. Rewind
  // takes the copy back there (pages written since are forgotten).
  struct Mark {
    uint32_t next_page = 0;
    CompactStats stats;
    size_t losses = 0;
    std::set<std::tuple<LossKind, uint32_t, uint32_t, int32_t, std::string>>
        seen;
  };
  Mark MarkProgress() const;
  Status Rewind(const Mark& mark);

  void set_table_count(uint32_t tables) { table_count_ = tables; }
  // Reports progress within table `table` (1-based) of all tables.
  void ReportProgress(uint32_t table) const;

 private:
  Database& db_;
  PageWriter& out_;
  const CompactOptions& options_;
  CompactStats& stats_;
  PageNumbers pages_;
  uint32_t table_count_ = 0;
  LossList scratch_;
  LossList losses_;
  std::set<std::tuple<LossKind, uint32_t, uint32_t, int32_t, std::string>>
      seen_;
  std::string current_table_;
};

}  // namespace hvq::jet

#endif  // HVQ_JET_COMPACT_COMPACT_CONTEXT_H_

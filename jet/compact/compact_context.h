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

#include "jet/compact/compact.h"
#include "jet/db/database.h"
#include "jet/page/byte_order.h"
#include "jet/page/format.h"
#include "jet/page/page_file.h"
#include "jet/page/page_writer.h"
#include "platform/status.h"

namespace hvq::jet {

class CompactContext {
 public:
  CompactContext(Database& db, PageWriter& out, const CompactOptions& options,
                 CompactStats* stats)
      : db_(db), out_(out), options_(options), stats_(*stats) {}

  Database& db() { return db_; }
  PageFile& file() { return db_.pages(); }
  const Format& format() const { return db_.format(); }
  uint16_t code_page() const { return db_.header().code_page; }
  CompactStats& stats() { return stats_; }

  // The next page of the copy.
  Result<uint32_t> Allocate();
  // Writes `bytes` as page `page` of the copy.
  Status Sink(uint32_t page, Bytes bytes);
  // Pages handed out so far (the copy's length in pages).
  uint32_t next_page() const { return next_page_; }

  void set_table_count(uint32_t tables) { table_count_ = tables; }
  // Reports progress within table `table` (1-based) of all tables.
  void ReportProgress(uint32_t table) const;

 private:
  Database& db_;
  PageWriter& out_;
  const CompactOptions& options_;
  CompactStats& stats_;
  uint32_t next_page_ = kGlobalUsageMapPage + 1;
  uint32_t table_count_ = 0;
};

}  // namespace hvq::jet

#endif  // HVQ_JET_COMPACT_COMPACT_CONTEXT_H_

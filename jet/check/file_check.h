// The whole-file check: structural integrity of an open database.
//
// Every page is owned at most once (the header, the global usage map,
// the free list, table definitions, the pages each usage map names) and is
// of the type its owner expects (data for table and long-value maps, index
// pages for index maps); a stale map bit for a page on the free list is not
// counted. Table maps name only data pages of their own table. Every live
// row and long value decodes; definition row counts match the live rows
// (stale counts are problems); every index holds one entry per live row in
// key order, pointing at that row, with the key the row's values encode to
// (jet/check/index_check.h). Pages no map names are counted by type in the
// notes; such a data page of a known table is a problem when it holds live
// rows (no reader sees them), else a note (leaked).
//
// Rows are read salvaging: every page, row and value a compaction would
// drop is a problem naming it with its page and offset, and so is every
// catalog row a salvaging open could not read.
//
// Reading stops collecting row problems at 1,000; the check itself never
// fails, damage is reported as problems.
//
// The file is streamed, each page read about twice in all (`jettool check
// --page-reads` counts them): a data page once for its claim, its owner
// and its rows (the row scan hands over each page of the map as it reads
// it) and once more, in row-slot order, when an index names its rows
// (index_check.h); an index page once for its claim and once for the walk;
// a long-value page once for its claim and once as the rows' values are
// read. Memory is bounded by the file size, which the format caps at
// 2 GB: 4 bytes a page for the page owners and at most twice that for the
// data map of the table being scanned, the index check's 32 bytes a page
// and 20 MiB of sort buffers, the page file's 512 KiB. That comes to
// about 56 MiB of peak RSS at 2 GB (52 MiB measured at 1.9 GB), besides
// the problems found.
#ifndef HVQ_JET_CHECK_FILE_CHECK_H_
#define HVQ_JET_CHECK_FILE_CHECK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jet/db/database.h"
#include "platform/status.h"

namespace hvq::jet {

// One structural problem found by the check.
struct Problem {
  std::string what;
  std::optional<uint32_t> page;
};

struct CheckReport {
  std::vector<Problem> problems;   // each makes the check fail
  std::vector<std::string> notes;  // facts worth knowing, not failures
  uint32_t tables_checked = 0;
  uint64_t rows_checked = 0;
  uint32_t indexes_checked = 0;
  uint64_t index_entries_checked = 0;
  uint64_t index_keys_compared = 0;
  uint64_t index_keys_not_encodable = 0;
};

Result<CheckReport> CheckDatabase(Database& db);

}  // namespace hvq::jet

#endif  // HVQ_JET_CHECK_FILE_CHECK_H_

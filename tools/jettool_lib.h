// Command logic of `jettool`, kept in a library so tests can drive it.
//
//   jettool info FILE            header facts, page-type histogram, free
//                                pages, deleted row slots
//   jettool dump FILE [--system] every user (and system) table's schema
//                                and rows, canonical and deterministic
//   jettool export FILE TABLE [--types]
//                                one table as CSV with a header line (and
//                                a line of column type names)
//   jettool tables FILE [--system]  table names, one per line
//   jettool check FILE           structural integrity; exit 1 and a list
//                                of problems when any is found, naming
//                                every page, row and value a compaction
//                                would drop (page and offset)
// Every command takes `--password P`. Exit codes: 0 success, 1 problems
// found (check), 2 usage error, 3 the database could not be read (or, for
// compact, could not be compacted), 4 compacted with losses (compact).
//
// Other engineers add subcommands by registering them in RunJettool.
#ifndef HVQ_TOOLS_JETTOOL_LIB_H_
#define HVQ_TOOLS_JETTOOL_LIB_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "jet/db/database.h"
#include "platform/status.h"

namespace hvq::tools {

inline constexpr int kExitOk = 0;
inline constexpr int kExitProblems = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitError = 3;
inline constexpr int kExitCompactedWithLosses = 4;

// Runs one command line (args exclude the program name).
int RunJettool(const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err);

struct DumpOptions {
  bool include_system = false;
};

// Writes the info report.
Status WriteInfo(jet::Database& db, std::ostream& out);

// Writes the canonical dump: per table (sorted by name) its columns in
// column-number order, its indexes, and its rows as CSV lines sorted
// bytewise. Nulls are empty fields; empty strings are "". Memory stays
// within about 20 MiB whatever the table's size: rows are sorted in 16 MiB
// and spilled to a temporary file beyond it (platform/spill_sorter.h), and
// pages are read through the database's page cache.
Status WriteDump(jet::Database& db, const DumpOptions& options,
                 std::ostream& out);

// Writes one table as CSV: header of column names (column-number order),
// with `with_types` a line of column type names, then rows in storage
// order, values as in jet::FormatValue.
Status WriteCsv(jet::Database& db, const std::string& table, bool with_types,
                std::ostream& out);

// CSV field quoting used by dump and export.
std::string CsvField(const jet::Value& v);

}  // namespace hvq::tools

#endif  // HVQ_TOOLS_JETTOOL_LIB_H_

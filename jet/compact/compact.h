// Compaction: writes a fresh copy of a Jet 3 / Jet 4 database.
//
// The copy has the source's version, page size, code page, sort order,
// password and encryption key; page 0 is carried over byte for byte (an
// unencrypted source asked to be encrypted gets a new database key there).
// Every table of the catalog is carried, system tables included, so every
// object the catalog lists (tables, queries, relationships, properties,
// access entries) comes along. Layout of the copy:
//
//   page 0         the source's header page
//   page 1         global usage map (rows 0 and 1)
//   pages 2 ..     every table definition, back to back: the catalog's
//                  first (its Id, 2, never changes), then the others in the
//                  order of their source pages
//   then, table by table in the same order:
//                  data pages (live rows packed densely, in primary-key
//                  order where the table has one, overflow rows resolved,
//                  deleted rows gone), the LVAL pages of its memo/OLE values
//                  (one run per column, packed densely, interleaved with the
//                  data pages as rows are written) and its index trees
//   last           the pages holding usage-map records (and, for large
//                  tables, their map pages) and, for large files, the
//                  global map's own map pages.
// No page is free: the file ends at its last used page.
//
// Rows are copied byte for byte; only long-value references (new row
// pointers) and catalog Ids change. A table's catalog Id is its definition
// page, so every column known to hold object Ids (MSysObjects Id and
// ParentId, MSysACEs ObjectId, the navigation-pane tables' object Ids) and
// every foreign-key reference in a definition is rewritten to the new page.
// Ids in those columns that name no object (left by deleted tables) but lie
// in the range of page numbers are moved above any page a file can have, so
// that they never come to name a table that now sits on that page.
// Every index is rebuilt with one entry per live row and the new row
// pointers. Where its keys come from:
//   - a sound source index (its tree walks without a problem, entries in
//     strictly ascending order) whose keys hold text and no object Id: the
//     source's key bytes, as the engine that wrote the file computed them,
//     even where jet/index/index_key.h would build other bytes: the
//     collation is that engine's, and where the two differ our encoder is
//     the one in doubt. A live row the index lacks gets a regenerated key;
//     entries of deleted rows are dropped;
//   - an index whose keys hold no text (numbers, dates, GUIDs, ...): keys
//     regenerated from the row values; they have one encoding, so a sound
//     source holds the same bytes, and a damaged stored key is not copied;
//   - an index keyed on object Ids (the catalog's, whose Ids change with
//     the tables' new pages), a damaged or out-of-order source index: keys
//     regenerated from the row values;
//   - where they cannot be regenerated (a collation or character we do not
//     encode): the source's entries, Id prefixes rewritten.
// Row counts are set to the live rows, AutoNumber seeds to the largest
// live value.
//
// The sort order is the source's: a different requested order is ignored,
// since the index keys are built for the source's.
//
// Contract: CompactDatabase reads the source through its own read-only
// descriptor (it never writes the source) and writes the copy through
// `output_fd`, an empty file opened for reading and writing that the caller
// owns and commits. On an error the content written so far is meaningless
// and the caller discards it.
//
// Damage. By default the compaction salvages: every page, row or value it
// cannot carry is dropped and recorded, never skipped quietly:
//   - a page of a table's map that is not a sound data page of the table:
//     that page (a page naming another table is kept when its rows split
//     under this table's definition);
//   - a row with a bad extent or structure: that row;
//   - a memo/OLE value that cannot be read (damaged pages, a looping
//     chain): the row is kept with the value NULL;
//   - pages past the end of a cut file: whatever they held;
//   - a catalog row that cannot be read: that row; a table definition no
//     catalog row names any more (found only when the catalog is damaged)
//     is carried under the name Recovered_<source page>;
//   - a table definition that cannot be read: the table (and its catalog
//     row);
//   - rows a damaged index would have named: nothing, indexes are rebuilt
//     from the rows.
// Each loss is a row of the system table MSysCompactError in the copy
// (ErrorCode Long, ErrorDescription Memo, ErrorRecid Binary: the source
// row pointer, u32 little-endian, ErrorTable Text); the table exists only
// when something was lost. A copy with losses is made twice: the first
// pass finds them, the second writes them. A damaged header page (or a
// catalog definition that cannot be read) is refused: nothing can be
// carried safely. With `strict`, any damage ends the compaction instead.
// Memory is bounded by the page cache, one open page per memo/OLE column,
// one long value, a sort budget of 24 MB shared by the indexes of the table
// being copied (8 MB each at most, 1 MB at least) plus 8 MB for its
// primary-key order (entries beyond them spill to a temporary file) and, for a
// table with an index whose source keys are kept (text keys) or may have to be
// carried, a 4 MB sort budget for its old -> new row pointers and one for the
// source entries of the index being carried over (both spill beyond it); a
// primary key whose keys cannot be regenerated is checked with a bit per
// possible row slot of the source (16 MB for a 2 GB file). Besides: the
// output's two 4 MB windows (PageWriter) and up to 2 MB of source pages
// read ahead (PageFile).
#ifndef HVQ_JET_COMPACT_COMPACT_H_
#define HVQ_JET_COMPACT_COMPACT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "jet/record/loss.h"
#include "platform/status.h"

namespace hvq::jet {

// Where a running compaction is: the table being copied (1-based) of all
// tables, and live rows copied so far over all tables.
struct CompactProgress {
  uint32_t table = 0;
  uint32_t tables = 0;
  uint64_t rows = 0;
};

struct CompactOptions {
  std::string source_path;
  // Checked against the database password; a database without a password
  // accepts any.
  std::string password;
  // The collating order asked for, by name ("General"); the source's is
  // kept (see above).
  std::string sort_order;
  // Ask for an encrypted copy. An encrypted source always gives an
  // encrypted copy with the same key.
  bool encrypt = false;
  // Refuse any damage instead of salvaging what can be read.
  bool strict = false;
  // Called at the start of each table and every 65,536 rows.
  std::function<void(const CompactProgress&)> progress;
  // Memory for a table's row moves, and for the walked entries of one
  // source index, before they spill to a temporary file (0: 4 MB each).
  // Tests make it small to take the spilling path.
  size_t move_sort_budget = 0;
  // Where a table allows it, make the keys of its indexes on a second
  // thread while its rows are copied (the copy is the same either way).
  bool keys_on_second_thread = true;
};

// What one compaction did.
struct CompactStats {
  uint32_t source_pages = 0;
  uint32_t output_pages = 0;
  uint32_t tables = 0;               // table definitions copied
  uint32_t tables_renumbered = 0;    // definition (and Id) on a new page
  uint32_t tables_in_key_order = 0;  // rows written in primary-key order
  uint32_t tables_keyed_on_second_thread = 0;
  uint64_t rows = 0;  // live rows copied
  uint32_t row_counts_corrected = 0;
  uint32_t autonumber_seeds_reset = 0;
  uint32_t overflow_rows_resolved = 0;  // rows stored away from their slot
  uint32_t indexes_kept = 0;            // sound: the source's keys kept
  uint32_t indexes_rebuilt = 0;         // keys regenerated from values
  uint32_t indexes_carried = 0;   // keys that cannot be regenerated, carried
  uint64_t keys_regenerated = 0;  // in kept indexes: damaged or missing
  uint64_t long_values_rewritten = 0;  // memo/OLE values stored afresh
  uint64_t ids_rewritten = 0;          // object Ids changed in rows
  // Entries written to MSysCompactError (0 when nothing was lost), and
  // what they say.
  uint64_t losses = 0;
  LossList lost;
};

// Writes the compacted copy of options.source_path to `output_fd`.
// Errors: NotFound (no source), NotSupported (not a Jet 3/4 file, or a
// request the engine cannot carry out), PermissionDenied (wrong password),
// Corruption (damage beyond repair), IoError (read or write failure).
Status CompactDatabase(const CompactOptions& options, int output_fd,
                       CompactStats* stats = nullptr);

}  // namespace hvq::jet

#endif  // HVQ_JET_COMPACT_COMPACT_H_

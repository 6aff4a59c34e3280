// Compaction stage 1, the layout: which tables the copy holds and where
// their definitions go.
//
// Every table the catalog lists is carried, plus the catalog itself
// (definition page 2). Tables are taken in the order of their source
// definition pages, so the catalog comes first and keeps page 2. Each
// definition is cut to its stated length (never below the end the parser
// found) and gets as many consecutive pages of the copy as it needs,
// back to back from page 2; those pages are taken from the context's
// page hand-out here, before any data page. A table's new definition page
// is its new Id.
//
// Salvaging, a definition that cannot be read (or names a column type no
// Access format has) drops its table (recorded);
// when the catalog itself lost rows, definitions no catalog row names are
// taken as Recovered_<page> when their column types are all Jet 3/4 ones
// (see compact_salvage.h), and on request the
// copy gets MSysCompactError, last. Tables that are not in the source's
// catalog come with the catalog entries the copy must add for them.
//
// Errors: a definition that cannot be read or parsed (strict, or the
// catalog's own), named with its table and page.
#ifndef HVQ_JET_COMPACT_COMPACT_LAYOUT_H_
#define HVQ_JET_COMPACT_COMPACT_LAYOUT_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "jet/compact/compact_context.h"
#include "jet/record/catalog.h"
#include "jet/record/table_def.h"
#include "platform/status.h"

namespace hvq::jet {

// One table of the source and the place of its definition in the copy.
struct SourceTable {
  std::string name;  // catalog name ("" when the catalog lacks one)
  TableDef def;
  std::vector<uint8_t> bytes;  // definition bytes, up to its stated end
  uint32_t new_first = 0;
  uint32_t page_count = 0;  // definition pages in the copy
};

struct CompactLayout {
  std::vector<SourceTable> tables;
  std::map<uint32_t, uint32_t> page_map;  // old definition page -> new
  std::set<uint32_t> dropped;             // definition pages left out
  std::vector<CatalogEntry> added;        // entries the catalog lacks
};

// How many pages the definition `bytes` take in the copy.
Result<uint32_t> DefinitionPageCount(const Format& f,
                                     const std::vector<uint8_t>& bytes);

// Reads every table's definition and places it in the copy; with
// `error_table`, MSysCompactError is added.
Result<CompactLayout> PlanLayout(CompactContext& ctx, bool error_table);

}  // namespace hvq::jet

#endif  // HVQ_JET_COMPACT_COMPACT_LAYOUT_H_

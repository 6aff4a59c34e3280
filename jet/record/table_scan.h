// Streaming scan of a table's live rows.
//
// The table's pages come from its owned-pages usage map; each must be a
// data page whose tdef pointer names the table, and is read slot by slot.
// Deleted slots are skipped; an overflow pointer slot (4 bytes: row u8,
// page u24) is followed to the row it names (at most kMaxOverflowHops
// hops, loops are Corruption); slots flagged as overflow targets are
// skipped because they are reached through their pointer.
//
// A strict scan fails on the first fault. A salvaging scan (given a loss
// list) keeps going and records what it cannot carry:
//   - a listed page that cannot be read, is not a data page, is a
//     long-value page or does not parse: the page (all its rows);
//   - a listed data page whose tdef pointer names another table: its rows
//     are kept when every live row splits under this table's definition
//     (the map is the stronger witness), else the page is lost;
//   - a row whose extent is out of place (or bounded by one that is), or
//     whose overflow pointer leads nowhere sound: that row;
//   - an unreadable usage map: the table's pages are found instead as the
//     data pages whose tdef pointer names the table.
//
// A caller that judges the pages themselves may be handed each page of the
// map as the scan reaches it, before its rows, so that a page is read once
// for both.
#ifndef HVQ_JET_RECORD_TABLE_SCAN_H_
#define HVQ_JET_RECORD_TABLE_SCAN_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "jet/page/byte_order.h"
#include "jet/page/page_file.h"
#include "jet/record/data_page.h"
#include "jet/record/loss.h"
#include "jet/record/table_def.h"
#include "platform/status.h"

namespace hvq::jet {

// Maximum overflow pointers followed for one row.
inline constexpr int kMaxOverflowHops = 8;

// Where a row is, as two row addresses: `page`/`row` is the slot that
// lists it (what indexes point at); `data_page`/`data_row` is where its
// bytes are (differs for overflow rows).
struct RowLocation {
  uint32_t page = 0;
  uint8_t row = 0;
  uint32_t data_page = 0;
  uint8_t data_row = 0;

  RowPointer slot() const { return RowPointer{page, row}; }
  RowPointer stored() const { return RowPointer{data_page, data_row}; }
};

// Pages the table's usage map says it owns (sorted).
Result<std::vector<uint32_t>> OwnedPages(PageFile& file, const TableDef& def);

// Resolves the row listed at (page, row), following overflow pointers.
// NotFound for a deleted slot.
Status ResolveRow(PageFile& file, uint32_t page, uint8_t row, RowLocation* loc,
                  std::vector<uint8_t>* bytes);

// ResolveRow for rows resolved one after another: the last data page read
// stays parsed, so rows that follow each other on a page cost one parse.
class RowResolver {
 public:
  explicit RowResolver(PageFile& file) : file_(file) {}

  // As ResolveRow; `bytes` views the page and is valid until the next call.
  Status Resolve(uint32_t page, uint8_t row, RowLocation* loc, Bytes* bytes);

 private:
  // Makes `page` the parsed page.
  Status Load(uint32_t page);

  PageFile& file_;
  uint32_t page_no_ = 0;  // 0: no page parsed
  PageRef page_;
  DataPage parsed_;
};

// Calls `visit` with the bytes of every live row; returning false stops
// the scan early (still OK). With `losses`, the scan salvages (see above);
// the records it appends carry the table's tdef page but no name.
// `on_page`, when given, is called with every page of the usage map in map
// order (until the scan stops), with the page or the error reading it;
// not with pages found by their owner when the map is unreadable.
using RawRowVisitor = std::function<bool(const RowLocation&, Bytes row)>;
using ScanPageVisitor =
    std::function<void(uint32_t page, const Result<PageRef>& bytes)>;
Status ScanTable(PageFile& file, const TableDef& def,
                 const RawRowVisitor& visit, LossList* losses = nullptr,
                 const ScanPageVisitor& on_page = nullptr);

}  // namespace hvq::jet

#endif  // HVQ_JET_RECORD_TABLE_SCAN_H_

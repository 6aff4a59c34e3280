// Table row scan.
#include "jet/record/table_scan.h"

#include <string>

#include "jet/page/page_file.h"
#include "jet/record/data_page.h"
#include "jet/record/row.h"
#include "jet/record/usage_map.h"

namespace hvq::jet {

// Returns the page numbers listed in the usage map the definition names as its owned pages.
Result<std::vector<uint32_t>> OwnedPages(PageFile& file, const TableDef& def) {
  return ReadUsageMap(file, def.owned_pages);
}

// Resolves one row with a fresh resolver. The view refers to the page that the local resolver
// holds, so the bytes are copied out before returning.
Status ResolveRow(PageFile& file, uint32_t page, uint8_t row, RowLocation* loc,
                  std::vector<uint8_t>* bytes) {
  RowResolver resolver(file);
  Bytes view;
  HVQ_RETURN_IF_ERROR(resolver.Resolve(page, row, loc, &view));
  bytes->assign(view.begin(), view.end());
  return Status::Ok();
}

// Keeps one parsed page. page_no_ is cleared before loading, so a failed load never leaves a cache
// hit on a page that did not parse. Page 0 never matches, because Resolve rejects it first.
Status RowResolver::Load(uint32_t page) {
  if (page == page_no_) return Status::Ok();
  page_no_ = 0;
  HVQ_ASSIGN_OR_RETURN(page_, file_.GetPage(page));
  HVQ_RETURN_IF_ERROR(ParseDataPageInto(file_.format(), page, *page_,
                                        SlotCheck::kMarkBad, &parsed_));
  page_no_ = page;
  return Status::Ok();
}

// Follows overflow pointers for at most kMaxOverflowHops + 1 rows. `loc` keeps the asked-for page
// and row, and data_page and data_row give where the bytes were found. A deleted starting row is
// NotFound, but a deleted row reached through a pointer is Corruption. `bytes` views the
// resolver's current page and stays valid only until the next Load.
Status RowResolver::Resolve(uint32_t page, uint8_t row, RowLocation* loc,
                            Bytes* bytes) {
  loc->page = page;
  loc->row = row;
  uint32_t cur_page = page;
  uint8_t cur_row = row;
  for (int hop = 0; hop <= kMaxOverflowHops; ++hop) {
    if (cur_page == 0 || cur_page >= file_.page_count()) {
      return Status::Corruption("row pointer names page " +
                                    std::to_string(cur_page) +
                                    ", outside the file",
                                page, 0);
    }
    HVQ_RETURN_IF_ERROR(Load(cur_page));
    // A reference into parsed_, which the next Load overwrites.
    const DataPage& dp = parsed_;
    if (cur_row >= dp.rows.size()) {
      return Status::Corruption("row " + std::to_string(cur_row) +
                                    " is past the row table of page " +
                                    std::to_string(cur_page),
                                cur_page, 0);
    }
    const RowSlot& slot = dp.rows[cur_row];
    if (slot.deleted()) {
      if (hop == 0) return Status::NotFound("deleted row");
      return Status::Corruption(
          "overflow pointer of page " + std::to_string(page) + " row " +
              std::to_string(row) + " leads to a deleted row",
          cur_page, 0);
    }
    if (slot.bad) {
      return Status::Corruption("row " + std::to_string(cur_row) + " of page " +
                                    std::to_string(cur_page) +
                                    " has no sound extent",
                                cur_page, slot.start);
    }
    Bytes rb = Bytes(*page_).subspan(slot.start, slot.end - slot.start);
    if (slot.overflow_pointer()) {
      if (rb.size() < 4) {
        return Status::Corruption("overflow pointer row shorter than 4 bytes",
                                  cur_page, slot.start);
      }
      // An overflow pointer row holds the target row in byte 0 and a 24-bit little-endian page in
      // bytes 1..3. For example, 05 10 00 00 means row 5 of page 16.
      cur_row = rb[0];
      cur_page = LoadU24Le(rb.data() + 1);
      continue;
    }
    loc->data_page = cur_page;
    loc->data_row = cur_row;
    *bytes = rb;
    return Status::Ok();
  }
  // Reached only when every allowed hop led to another pointer row.
  return Status::Corruption("overflow pointers of page " +
                                std::to_string(page) + " row " +
                                std::to_string(row) + " exceed " +
                                std::to_string(kMaxOverflowHops) + " hops",
                            page, 0);
}

namespace {

// One table's walk over its pages; see table_scan.h.
class TableScanner {
 public:
  // Holds references only, so the file, definition, visitors and loss list must outlive Run.
  TableScanner(PageFile& file, const TableDef& def, const RawRowVisitor& visit,
               LossList* losses, const ScanPageVisitor& on_page)
      : file_(file),
        def_(def),
        visit_(visit),
        losses_(losses),
        on_page_(on_page) {}

  Status Run();

 private:
  Result<std::vector<uint32_t>> Pages();
  // Scans one listed page; false in `more` when the visitor stopped.
  Status ScanPage(uint32_t pn, bool* more);
  // True when every live row of a page owned by another table splits
  // under this table's definition.
  bool RowsFitDefinition(const DataPage& dp, Bytes page);
  // Resolves the overflow pointer row `stored` at (pn, r) into bytes_.
  Status FollowOverflow(uint32_t pn, uint8_t r, Bytes stored, RowLocation* loc);
  // Records a loss, or (strict scan) returns it as the error.
  Status Lose(LossKind kind, uint32_t page, int32_t row, const Status& cause);

  PageFile& file_;
  const TableDef& def_;
  const RawRowVisitor& visit_;
  LossList* losses_;
  const ScanPageVisitor& on_page_;
  // When false, pages come from scanning owner fields, and on_page_ is no longer called.
  bool pages_from_map_ = true;  // false once found by owner instead
  // Holds the bytes of the last followed overflow row. The visitor's view points here, so it
  // changes with the next followed pointer.
  std::vector<uint8_t> bytes_;
  DataPage parsed_;  // the page being scanned
};

// With no loss list the scan is strict: the cause is returned and stops the scan. Otherwise the
// loss is recorded and Ok lets the scan go on.
Status TableScanner::Lose(LossKind kind, uint32_t page, int32_t row,
                          const Status& cause) {
  if (losses_ == nullptr) return cause;
  losses_->push_back(LossFromStatus(kind, def_.first_page, page, row, cause));
  return Status::Ok();
}

// Decodes the pointer row and resolves its target. A NotFound from the first target is turned into
// Corruption, because a pointer should never lead to a deleted row. ResolveRow sets loc to the
// target, so the pointer's own page and row are restored afterwards.
Status TableScanner::FollowOverflow(uint32_t pn, uint8_t r, Bytes stored,
                                    RowLocation* loc) {
  if (stored.size() < 4) {
    return Status::Corruption("overflow pointer row shorter than 4 bytes", pn,
                              0);
  }
  const uint8_t to_row = stored[0];
  const uint32_t to_page = LoadU24Le(stored.data() + 1);
  Status st = ResolveRow(file_, to_page, to_row, loc, &bytes_);
  if (st.code() == StatusCode::kNotFound) {
    return Status::Corruption("overflow pointer of page " + std::to_string(pn) +
                                  " row " + std::to_string(r) +
                                  " leads to a deleted row",
                              to_page, 0);
  }
  loc->page = pn;
  loc->row = r;
  return st;
}

// In a strict scan, or when the map reads, the map's result is returned unchanged. Otherwise every
// readable data page from 1 up whose owner field equals def_.first_page is listed, and the
// unreadable map is recorded as one page loss.
Result<std::vector<uint32_t>> TableScanner::Pages() {
  auto listed = OwnedPages(file_, def_);
  if (listed.ok() || losses_ == nullptr) return listed;
  // The map is unreadable: the table's data pages name it themselves, but
  // pages that no longer do are out of reach, so the map is recorded.
  Loss l = LossFromStatus(LossKind::kPage, def_.first_page,
                          def_.owned_pages.page, kNoRow, listed.status());
  l.what =
      "usage map unreadable, pages found by their owner instead: " + l.what;
  losses_->push_back(std::move(l));
  pages_from_map_ = false;
  std::vector<uint32_t> pages;
  const Format& f = file_.format();
  for (uint32_t pn = 1; pn < file_.page_count(); ++pn) {
    auto p = file_.GetPage(pn);
    if (!p.ok()) continue;
    Bytes b = **p;
    if (b[0] != static_cast<uint8_t>(PageType::kData)) continue;
    if (LoadU32Le(b.data() + f.data_tdef_offset) == def_.first_page) {
      pages.push_back(pn);
    }
  }
  return pages;
}

// Deleted and overflow rows are skipped, so a page with none of the others passes. A bad slot or a
// row CrackRow rejects fails the page.
bool TableScanner::RowsFitDefinition(const DataPage& dp, Bytes page) {
  for (const RowSlot& slot : dp.rows) {
    if (slot.deleted() || slot.overflow_pointer() || slot.overflow_target()) {
      continue;
    }
    if (slot.bad) return false;
    Bytes row = page.subspan(slot.start, slot.end - slot.start);
    if (!CrackRow(file_.format(), def_, row, dp.page, slot.start).ok()) {
      return false;
    }
  }
  return true;
}

Status TableScanner::ScanPage(uint32_t pn, bool* more) {
  auto p = file_.GetPage(pn);
  if (on_page_ && pages_from_map_) on_page_(pn, p);
  if (!p.ok()) return Lose(LossKind::kPage, pn, kNoRow, p.status());
  // A lenient scan marks unsound slots as bad, while a strict scan fails the whole page parse.
  const SlotCheck check =
      losses_ != nullptr ? SlotCheck::kMarkBad : SlotCheck::kStrict;
  if (Status st = ParseDataPageInto(file_.format(), pn, **p, check, &parsed_);
      !st.ok()) {
    return Lose(LossKind::kPage, pn, kNoRow, st);
  }
  const DataPage* dp = &parsed_;
  const uint32_t owner_offset = file_.format().data_tdef_offset;
  if (dp->long_value) {
    return Lose(LossKind::kPage, pn, kNoRow,
                Status::Corruption("page " + std::to_string(pn) +
                                       " of the table's map is a long-value "
                                       "page",
                                   pn, owner_offset));
  }
  // A page listed for this table but owned by another table is a loss in a strict scan. A lenient
  // scan keeps it when every plain row cracks under this definition.
  if (dp->tdef_page != def_.first_page &&
      (losses_ == nullptr || !RowsFitDefinition(*dp, **p))) {
    return Lose(LossKind::kPage, pn, kNoRow,
                Status::Corruption(
                    "page " + std::to_string(pn) +
                        " of the table's map belongs to the table at page " +
                        std::to_string(dp->tdef_page),
                    pn, owner_offset));
  }
  for (size_t r = 0; r < dp->rows.size(); ++r) {
    const RowSlot& slot = dp->rows[r];
    // Overflow targets are skipped, since they are reached through their pointer rows.
    if (slot.deleted() || slot.overflow_target()) continue;
    const int32_t row = static_cast<int32_t>(r);
    if (slot.bad) {
      HVQ_RETURN_IF_ERROR(Lose(
          LossKind::kRow, pn, row,
          Status::Corruption(
              "row " + std::to_string(r) + " has no sound extent (offset " +
                  std::to_string(slot.start) + ")",
              pn, file_.format().data_row_table_offset + 2 * r)));
      continue;
    }
    // Starts with the stored row as its own data location. FollowOverflow updates it for pointer
    // rows.
    RowLocation loc{pn, static_cast<uint8_t>(r), pn, static_cast<uint8_t>(r)};
    Bytes stored = Bytes(**p).subspan(slot.start, slot.end - slot.start);
    if (slot.overflow_pointer()) {
      Status st = FollowOverflow(pn, static_cast<uint8_t>(r), stored, &loc);
      if (!st.ok()) {
        HVQ_RETURN_IF_ERROR(Lose(LossKind::kRow, pn, row, st));
        continue;
      }
      stored = bytes_;
    }
    // A false return from the visitor ends the whole scan without error.
    if (!visit_(loc, stored)) {
      *more = false;
      return Status::Ok();
    }
  }
  return Status::Ok();
}

// Lists the pages, then scans them in order. The scan stops at the first error ScanPage returns or
// when the visitor asks to stop.
Status TableScanner::Run() {
  HVQ_ASSIGN_OR_RETURN(std::vector<uint32_t> pages, Pages());
  bool more = true;
  for (uint32_t pn : pages) {
    HVQ_RETURN_IF_ERROR(ScanPage(pn, &more));
    if (!more) break;
  }
  return Status::Ok();
}

}  // namespace

Status ScanTable(PageFile& file, const TableDef& def,
                 const RawRowVisitor& visit, LossList* losses,
                 const ScanPageVisitor& on_page) {
  return TableScanner(file, def, visit, losses, on_page).Run();
}

}  // namespace hvq::jet

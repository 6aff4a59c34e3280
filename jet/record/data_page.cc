// Data page header and row-offset table reader.
#include "jet/record/data_page.h"

#include <algorithm>
#include <string>

#include "jet/page/page_file.h"

namespace hvq::jet {

Result<DataPage> ParseDataPage(const Format& f, uint32_t page_number,
                               Bytes page, SlotCheck check) {
  DataPage dp;
  HVQ_RETURN_IF_ERROR(ParseDataPageInto(f, page_number, page, check, &dp));
  return dp;
}

// Checks size and page type, reads the header fields, then walks the row-offset table from slot 0,
// bounding each slot's end by the start of the last in-place slot before it.
Status ParseDataPageInto(const Format& f, uint32_t page_number, Bytes page,
                         SlotCheck check, DataPage* out) {
  if (page.size() != f.page_size) {
    return Status::Corruption("data page has wrong size", page_number, 0);
  }
  if (page[0] != static_cast<uint8_t>(PageType::kData)) {
    return Status::Corruption("page " + std::to_string(page_number) +
                                  " is not a data page (type " +
                                  std::to_string(page[0]) + ")",
                              page_number, 0);
  }
  DataPage& dp = *out;
  dp.page = page_number;
  dp.free_space = LoadU16Le(page.data() + f.data_free_space_offset);
  // When the tag is present there is no tdef page, and tdef_page stays 0.
  dp.long_value = std::equal(kLongValuePageTag.begin(), kLongValuePageTag.end(),
                             page.begin() + f.data_tdef_offset);
  dp.tdef_page =
      dp.long_value ? 0 : LoadU32Le(page.data() + f.data_tdef_offset);
  uint16_t count = LoadU16Le(page.data() + f.data_row_count_offset);
  size_t table_end = f.data_row_table_offset + size_t{count} * 2;
  // Checked before resizing, so a damaged count never sizes rows or reads past the page; for
  // example a count of 3 ends the table 6 bytes after data_row_table_offset.
  if (count > f.max_rows_per_page || table_end > page.size()) {
    return Status::Corruption(
        "row count " + std::to_string(count) + " does not fit the page",
        page_number, f.data_row_count_offset);
  }
  dp.rows.resize(count);
  // Row 0 ends at the page end.
  uint16_t prev_end = static_cast<uint16_t>(f.page_size);
  bool end_unknown = false;  // the previous slot's offset was out of place
  for (uint16_t i = 0; i < count; ++i) {
    RowSlot& s = dp.rows[i];
    s = RowSlot{};
    s.raw = LoadU16Le(page.data() + f.data_row_table_offset + 2 * i);
    s.start = s.raw & kRowOffsetMask;
    s.end = prev_end;
    // In place means starting after the offset table and not after the current end bound; for
    // example with prev_end 4000, start 3900 gives the extent [3900, 4000).
    const bool in_place = s.start >= table_end && s.start <= prev_end;
    // A deleted slot is never bad; a live one is bad if it is out of place or if the live slot
    // before it was, since that leaves this slot's end unknown.
    if (!s.deleted() && (!in_place || end_unknown)) {
      if (check == SlotCheck::kStrict) {
        return Status::Corruption(
            "row " + std::to_string(i) + " has bad extent [" +
                std::to_string(s.start) + ", " + std::to_string(s.end) + ")",
            page_number, f.data_row_table_offset + 2 * i);
      }
      s.bad = true;
    }
    // The next row ends where this one starts, deleted or not; a damaged
    // offset is clamped so later extents stay inside the page. A live row's
    // damaged offset leaves the row it bounds without a trusted end.
    end_unknown = !in_place && !s.deleted();
    // Only an in-place start moves the bound, so an out-of-place offset never pushes later extents
    // outside the page.
    if (in_place) prev_end = s.start;
  }
  return Status::Ok();
}

// Returns a subspan of page_bytes, so it must be the page this DataPage was parsed from; the
// extent check still rejects a span too short for the slot.
Result<Bytes> DataPage::RowBytes(Bytes page_bytes, uint32_t row) const {
  if (row >= rows.size()) {
    return Status::Corruption("row " + std::to_string(row) +
                                  " is past the row table (" +
                                  std::to_string(rows.size()) + " rows)",
                              page, 0);
  }
  const RowSlot& s = rows[row];
  if (s.deleted()) {
    return Status::NotFound("row " + std::to_string(row) + " of page " +
                            std::to_string(page) + " is deleted");
  }
  if (s.end > page_bytes.size() || s.start > s.end) {
    return Status::Corruption("row extent outside page", page, s.start);
  }
  return page_bytes.subspan(s.start, s.end - s.start);
}

// A one-off fetcher is used and the row is copied out, so the result outlives the page buffer.
Result<std::vector<uint8_t>> ReadRowAt(PageFile& file, RowPointer ptr,
                                       std::string_view what) {
  RowFetcher fetcher(file);
  HVQ_ASSIGN_OR_RETURN(Bytes bytes, fetcher.Row(ptr, what));
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

Result<Bytes> RowFetcher::Row(RowPointer ptr, std::string_view what) {
  // Page 0 is rejected as well as any page past the end.
  if (ptr.page == 0 || ptr.page >= file_.page_count()) {
    return Status::Corruption(std::string(what) + " points at page " +
                                  std::to_string(ptr.page) +
                                  ", outside the file",
                              ptr.page, 0);
  }
  if (ptr.page != page_no_) {
    // Cleared first, so a failed read or parse leaves no page marked as parsed and the next call
    // reads it again.
    page_no_ = 0;
    HVQ_ASSIGN_OR_RETURN(page_, file_.GetPage(ptr.page));
    HVQ_RETURN_IF_ERROR(ParseDataPageInto(file_.format(), ptr.page, *page_,
                                          SlotCheck::kStrict, &parsed_));
    page_no_ = ptr.page;
  }
  // Per-row errors, including NotFound for a deleted slot, are reported as Corruption with what
  // and the pointer in the message.
  auto bytes = parsed_.RowBytes(*page_, ptr.row);
  if (!bytes.ok()) {
    return Status::Corruption(
        std::string(what) + " row " + std::to_string(ptr.row) + " on page " +
            std::to_string(ptr.page) + ": " + bytes.status().message(),
        ptr.page, 0);
  }
  return *bytes;
}

}  // namespace hvq::jet

// Data page builder. See data_page_builder.h for the layout.
#include "jet/record/data_page_builder.h"

#include <algorithm>
#include <string>

namespace hvq::jet {

DataPageBuilder::DataPageBuilder(const Format& format, uint32_t tdef_page,
                                 bool long_value)
    : format_(&format), tdef_page_(tdef_page), long_value_(long_value) {
  Reset();
}

// Keeps the existing buffer when its size already matches, so a reused builder does not
// reallocate.
void DataPageBuilder::Reset() {
  // The bytes of the last page are overwritten by the next one's rows, row
  // table and header; what lies between is cleared when it is finished.
  if (page_.size() != format_->page_size) page_.assign(format_->page_size, 0);
  offsets_.clear();
  low_ = format_->page_size;
}

uint32_t DataPageBuilder::Room() const {
  if (offsets_.size() >= format_->max_rows_per_page) return 0;
  // Counts the table growing by one slot for the next row; for example with a table offset of 14,
  // 2 rows and low_ 3900, table_end is 20 and Room is 3880.
  const uint32_t table_end =
      format_->data_row_table_offset + 2 * (row_count() + 1);
  return low_ > table_end ? low_ - table_end : 0;
}

bool DataPageBuilder::Fits(size_t row_size) const {
  // A zero-length row never fits.
  return row_size > 0 && row_size <= Room();
}

Result<uint8_t> DataPageBuilder::AddRow(Bytes row, uint16_t flags) {
  if (!Fits(row.size())) {
    return Status::InvalidArgument("row of " + std::to_string(row.size()) +
                                   " bytes does not fit on the page");
  }
  // Rows are packed downward from the page end; low_ is the start of the lowest row, and the
  // returned row number is its slot index.
  low_ -= static_cast<uint32_t>(row.size());
  std::copy(row.begin(), row.end(), page_.begin() + low_);
  offsets_.push_back(static_cast<uint16_t>(low_ | flags));
  return static_cast<uint8_t>(offsets_.size() - 1);
}

Result<uint8_t> DataPageBuilder::AddRow(Bytes row, MutableBytes* placed) {
  HVQ_ASSIGN_OR_RETURN(uint8_t n, AddRow(row));
  *placed = MutableBytes(page_.data() + low_, row.size());
  return n;
}

void DataPageBuilder::RemoveLastRow() {
  if (offsets_.empty()) return;
  // The new low is the start of the previous row, or the page end when no rows remain; the removed
  // row's bytes stay until overwritten or cleared by WriteHeader.
  low_ = offsets_.size() == 1 ? format_->page_size
                              : offsets_[offsets_.size() - 2] & kRowOffsetMask;
  offsets_.pop_back();
}

Status DataPageBuilder::SetRowFlags(uint8_t row, uint16_t flags) {
  if (row >= offsets_.size()) {
    return Status::InvalidArgument("no row " + std::to_string(row));
  }
  // Flags can only be added here, never cleared.
  offsets_[row] |= flags;
  return Status::Ok();
}

// Writes the type, tdef or long-value tag, slot count and row table into out, then the free-space
// count and zeros in the gap, which also clears leftovers of earlier pages or removed rows.
void DataPageBuilder::WriteHeader(uint8_t* out) const {
  const Format& f = *format_;
  out[0] = static_cast<uint8_t>(PageType::kData);
  out[1] = 0x01;
  if (long_value_) {
    std::copy(kLongValuePageTag.begin(), kLongValuePageTag.end(),
              out + f.data_tdef_offset);
  } else {
    StoreU32Le(out + f.data_tdef_offset, tdef_page_);
  }
  StoreU16Le(out + f.data_row_count_offset,
             static_cast<uint16_t>(offsets_.size()));
  for (size_t i = 0; i < offsets_.size(); ++i) {
    StoreU16Le(out + f.data_row_table_offset + 2 * i, offsets_[i]);
  }
  // Free space is low_ minus the table end; for example a table ending at 20 with low_ 3900 gives
  // 3880.
  const uint32_t table_end = f.data_row_table_offset + 2 * row_count();
  StoreU16Le(out + f.data_free_space_offset,
             static_cast<uint16_t>(low_ - table_end));
  std::fill(out + table_end, out + low_, uint8_t{0});  // the free space
}

// Writes the header into a copy and leaves page_ unchanged; Finish writes into page_ itself and
// returns a view that stays valid until the builder changes it.
std::vector<uint8_t> DataPageBuilder::Build() const {
  std::vector<uint8_t> out = page_;
  WriteHeader(out.data());
  return out;
}

Bytes DataPageBuilder::Finish() {
  WriteHeader(page_.data());
  return page_;
}

// Sets the deleted bits of one slot in place, leaving the row's bytes and the other slots
// untouched; a page that is not a data page, or a slot past the stored count, gives Corruption.
Status MarkRowDeleted(const Format& format, MutableBytes page, uint32_t row) {
  if (page.size() != format.page_size ||
      page[0] != static_cast<uint8_t>(PageType::kData)) {
    return Status::Corruption("not a data page", 0, 0);
  }
  uint16_t count = LoadU16Le(&page[format.data_row_count_offset]);
  if (row >= count) {
    return Status::Corruption("no row slot " + std::to_string(row), 0,
                              format.data_row_count_offset);
  }
  uint8_t* slot = &page[format.data_row_table_offset + 2 * row];
  StoreU16Le(slot, static_cast<uint16_t>(LoadU16Le(slot) | kRowDeletedMask));
  return Status::Ok();
}

}  // namespace hvq::jet

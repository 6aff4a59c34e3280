// Long-value writer. See long_value_writer.h for the layout.
#include "jet/record/long_value_writer.h"

#include <string>

namespace hvq::jet {

std::vector<uint8_t> EncodeLongValueRef(uint32_t length, uint8_t kind,
                                        uint32_t row_pointer) {
  // Bytes 8..11 stay zero.
  std::vector<uint8_t> ref(kLongValueRefSize, 0);
  // Only three length bytes are written, and byte 3 carries the kind.
  StoreU24Le(ref.data(), length);
  ref[3] = kind;
  StoreU32Le(ref.data() + 4, row_pointer);
  return ref;
}

// Row tdef 0 with long_value set makes every page this builder writes an LVAL page.
LongValueWriter::LongValueWriter(const Format& format, PageAllocator allocate,
                                 PageSink sink)
    : format_(&format),
      allocate_(std::move(allocate)),
      sink_(std::move(sink)),
      open_(format, 0, /*long_value=*/true) {}

uint32_t LongValueWriter::MaxRowBytes() const {
  // This is the page minus the header up to the row table and one 2-byte slot. With 4096-byte
  // pages and a table at 14, it is 4080.
  return format_->page_size - format_->data_row_table_offset - 2;
}

Result<uint32_t> LongValueWriter::AddPiece(Bytes row) {
  // A full page is flushed before a fresh one is allocated. A row too large even for an empty page
  // fails in AddRow.
  if (is_open_ && !open_.Fits(row.size())) {
    HVQ_RETURN_IF_ERROR(Flush());
  }
  if (!is_open_) {
    HVQ_ASSIGN_OR_RETURN(open_page_, allocate_());
    pages_.push_back(open_page_);
    open_.Reset();
    is_open_ = true;
  }
  HVQ_ASSIGN_OR_RETURN(uint8_t r, open_.AddRow(row));
  // The packed pointer is page << 8 | row, the layout the reader unpacks with RowPointer::FromU32.
  return (open_page_ << 8) | r;
}

Status LongValueWriter::Flush() {
  if (!is_open_) return Status::Ok();
  // The flag is cleared before calling the sink, so even a failing sink leaves the next AddPiece
  // to allocate a new page.
  is_open_ = false;
  return sink_(open_page_, open_.Finish());
}

Result<RowField> LongValueWriter::Store(Bytes data, LongValueStorage storage) {
  // The limit is 30 bits, the width of the reference's length field.
  if (data.size() > 0x3FFFFFFF) {
    return Status::InvalidArgument("long value too large");
  }
  const uint32_t len = static_cast<uint32_t>(data.size());
  const uint32_t max_row = MaxRowBytes();
  if (storage == LongValueStorage::kAuto) {
    storage = len <= format_->long_value_max_inline ? LongValueStorage::kInline
              : len <= max_row ? LongValueStorage::kSinglePage
                               : LongValueStorage::kChain;
  }
  RowField field;
  field.present = true;
  switch (storage) {
    case LongValueStorage::kInline: {
      // The u24 length field and the whole field (reference plus data) must fit in one row.
      if (len > 0xFFFFFF || len + kLongValueRefSize > format_->max_row_size) {
        return Status::InvalidArgument("long value too large to store inline");
      }
      field.data = EncodeLongValueRef(len, kLongValueInline, 0);
      field.data.insert(field.data.end(), data.begin(), data.end());
      return field;
    }
    case LongValueStorage::kSinglePage: {
      if (len == 0 || len > max_row) {
        return Status::InvalidArgument("long value of " + std::to_string(len) +
                                       " bytes cannot be one LVAL row");
      }
      HVQ_ASSIGN_OR_RETURN(uint32_t ptr, AddPiece(data));
      field.data = EncodeLongValueRef(len, kLongValueSinglePage, ptr);
      return field;
    }
    case LongValueStorage::kChain:
    default: {
      if (len == 0) {
        return Status::InvalidArgument("an empty long value has no chain");
      }
      const uint32_t next_size = format_->long_value_chain_next_size;
      const uint32_t piece = max_row - next_size;
      // The piece count is rounded up. With a length of 10000 and pieces of 4076, there are 3
      // pieces starting at 0, 4076 and 8152, and the last holds 1848 bytes.
      const uint32_t pieces = (len + piece - 1) / piece;
      // Written last piece first so each piece knows its successor.
      uint32_t next = 0;
      std::vector<uint8_t> row;
      // `i-- > 0` runs from pieces - 1 down to 0. The last piece is written with next = 0, and
      // each earlier piece gets the pointer just returned, so after the loop `next` is the head of
      // the chain.
      for (uint32_t i = pieces; i-- > 0;) {
        const uint32_t start = i * piece;
        const uint32_t n = std::min(piece, len - start);
        // The next-pointer field is next_size zero bytes, and its first four bytes hold the
        // pointer.
        row.assign(next_size, 0);
        StoreU32Le(row.data(), next);
        row.insert(row.end(), data.begin() + start, data.begin() + start + n);
        HVQ_ASSIGN_OR_RETURN(next, AddPiece(row));
      }
      field.data = EncodeLongValueRef(len, kLongValueChain, next);
      return field;
    }
  }
}

}  // namespace hvq::jet

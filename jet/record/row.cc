// Row cracking and value decoding.
#include "jet/record/row.h"

#include <string>

#include "jet/page/page_file.h"
#include "jet/page/text.h"
#include "jet/record/long_value.h"

namespace hvq::jet {
namespace {

Status Bad(const std::string& what, uint32_t page, uint32_t offset) {
  return Status::Corruption("row: " + what, page, offset);
}

}  // namespace

Result<std::vector<ColumnSlice>> CrackRow(const Format& f, const TableDef& def,
                                          Bytes row, uint32_t page,
                                          uint32_t offset) {
  RowCracker cracker;
  HVQ_RETURN_IF_ERROR(cracker.Crack(f, def, row, page, offset));
  // The temporary cracker's slice storage is moved out as the result.
  return cracker.TakeSlices();
}

Status RowCracker::ReadVarOffsets(const Format& f, Bytes row, size_t mask_pos,
                                  uint32_t page, uint32_t offset) {
  const size_t len = row.size();
  const size_t cc_size = f.row_column_count_size;
  // In the Jet 4 layout, the u16 var count sits just below the mask, and row_var_ + 1 u16 entries
  // (the last being end-of-data) run downward from mask_pos - 4.
  if (f.row_var_offset_size == 2) {
    if (mask_pos < 2 + cc_size)
      return Bad("no room for var count", page, offset);
    row_var_ = LoadU16Le(row.data() + mask_pos - 2);
    // The count plus n + 1 entries must leave room for the leading column count. With row_var_ 3,
    // need is 10, so mask_pos must be at least 10 + cc_size.
    size_t need = 2 + 2 * (size_t{row_var_} + 1);
    if (need + cc_size > mask_pos) {
      return Bad("variable offset table of " + std::to_string(row_var_) +
                     " entries does not fit",
                 page, offset);
    }
    var_offsets_.resize(row_var_ + 1);
    for (uint32_t i = 0; i <= row_var_; ++i) {
      var_offsets_[i] = LoadU16Le(row.data() + mask_pos - 4 - 2 * i);
    }
    return Status::Ok();
  }
  if (mask_pos < 1 + cc_size) return Bad("no room for var count", page, offset);
  row_var_ = row[mask_pos - 1];
  // There is one jump entry per full 256 bytes of row. A 300-byte row has 1, and a 256-byte row
  // has 0.
  size_t num_jumps = (len - 1) / 256;
  // Position of var entry 0 (entries run downwards from there).
  size_t fixed_tail = 1 + num_jumps + 1;  // var count + jumps + entry 0
  if (fixed_tail + row_var_ + cc_size > mask_pos) {
    return Bad("variable offset table of " + std::to_string(row_var_) +
                   " entries does not fit",
               page, offset);
  }
  // Entry 0 sits below the var count and the jump entries, and later entries lie at lower
  // positions.
  size_t col_ptr = mask_pos - 2 - num_jumps;
  // A last jump entry may be a dummy that is never reached.
  if (num_jumps > 0 && (col_ptr - row_var_) / 256 < num_jumps) --num_jumps;
  var_offsets_.resize(row_var_ + 1);
  size_t jumps_used = 0;
  for (uint32_t i = 0; i <= row_var_; ++i) {
    // Each jump entry names the first variable column whose offset gains 256. The loop consumes
    // several entries at one index, and each adds another 256. With one jump used, byte 0x10 gives
    // 272.
    while (jumps_used < num_jumps && i == row[mask_pos - 2 - jumps_used]) {
      ++jumps_used;
    }
    var_offsets_[i] =
        row[col_ptr - i] + 256 * static_cast<uint32_t>(jumps_used);
  }
  return Status::Ok();
}

Status RowCracker::Crack(const Format& f, const TableDef& def, Bytes row,
                         uint32_t page, uint32_t offset) {
  const size_t len = row.size();
  const size_t cc_size = f.row_column_count_size;
  if (len < cc_size) return Bad("shorter than its column count", page, offset);
  // A one-byte count is the Jet 3 layout, and two bytes are Jet 4.
  uint32_t row_cols = cc_size == 1 ? row[0] : LoadU16Le(row.data());
  // A row records the columns its table had when it was written, and a
  // table has at least one: a count of 0 is damage (zeroed bytes), not a
  // row whose every value is null.
  if (row_cols == 0 && !def.columns.empty()) {
    return Bad("records no columns", page, offset);
  }
  // The mask has one bit per recorded column, rounded up to whole bytes, and sits at the row's
  // end. For example, 9 columns need 2 bytes.
  size_t mask_size = (size_t{row_cols} + 7) / 8;
  if (mask_size + cc_size > len) {
    return Bad("null mask of " + std::to_string(row_cols) +
                   " columns does not fit " + std::to_string(len) + " bytes",
               page, offset);
  }
  const size_t mask_pos = len - mask_size;
  auto present_bit = [&](uint16_t number) {
    // Column numbers at or past the row's own count read as null.
    if (number >= row_cols) return false;
    return (row[mask_pos + number / 8] >> (number % 8) & 1) != 0;
  };
  row_var_ = 0;
  // Tables without variable columns store no offsets or counts, so nothing is read and row_var_
  // stays 0.
  if (def.var_column_count > 0) {
    HVQ_RETURN_IF_ERROR(ReadVarOffsets(f, row, mask_pos, page, offset));
  }

  // Every field of every slice is set below (storage reused from the last
  // row).
  slices_.resize(def.columns.size());
  for (size_t k = 0; k < def.columns.size(); ++k) {
    const ColumnDef& col = def.columns[k];
    ColumnSlice& s = slices_[k];
    s.column = &col;
    s.present = present_bit(col.number);
    s.data = {};
    if (col.type == ColumnType::kBool || !s.present) continue;
    if (col.is_fixed()) {
      size_t start = cc_size + col.fixed_offset;
      // Fixed data may not reach into the null mask.
      if (start + col.length > mask_pos) {
        return Bad("fixed column '" + col.name + "' at " +
                       std::to_string(start) + "+" +
                       std::to_string(col.length) + " overruns the row",
                   page, offset);
      }
      s.data = row.subspan(start, col.length);
    } else {
      if (col.var_index >= row_var_) {
        s.present = false;  // added after this row was written
        continue;
      }
      uint32_t a = var_offsets_[col.var_index];
      uint32_t b = var_offsets_[col.var_index + 1];
      // An extent must start after the column count, must not run backwards and must end before
      // the mask.
      if (a > b || b > mask_pos || a < cc_size) {
        return Bad("variable column '" + col.name + "' has bad extent [" +
                       std::to_string(a) + ", " + std::to_string(b) + ")",
                   page, offset);
      }
      s.data = row.subspan(a, b - a);
    }
  }
  return Status::Ok();
}

// These are exactly the types whose DecodeSliceInto branch copies or converts bytes without any
// check that can fail.
bool DecodesEveryValue(ColumnType type) {
  return type == ColumnType::kText || type == ColumnType::kBinary ||
         type == ColumnType::kUnknown0D || type == ColumnType::kUnknown11;
}

Result<Value> DecodeSlice(PageFile& file, const ColumnSlice& slice,
                          uint16_t code_page) {
  Value v;
  HVQ_RETURN_IF_ERROR(DecodeSliceInto(file, slice, code_page, &v));
  return v;
}

Status DecodeSliceInto(PageFile& file, const ColumnSlice& slice,
                       uint16_t code_page, Value* out) {
  const ColumnDef& col = *slice.column;
  Value& v = *out;
  // The value is cleared first, so the early return for a null leaves a cleared value.
  ResetValue(out);
  if (col.type == ColumnType::kBool) {
    v.kind = Value::Kind::kBool;
    v.b = slice.present;
    return Status::Ok();
  }
  if (!slice.present) return Status::Ok();
  // The file's text encoding picks the decoder: UCS-2 uses the Jet 4 text decoder, and other
  // encodings convert through `code_page`.
  const bool ucs2 = file.format().text_encoding == TextEncoding::kUcs2;
  switch (col.type) {
    case ColumnType::kText:
      v.kind = Value::Kind::kText;
      v.s = ucs2 ? DecodeJet4Text(slice.data)
                 : CodePageToUtf8(slice.data, code_page);
      return Status::Ok();
    case ColumnType::kBinary:
    case ColumnType::kUnknown0D:
    case ColumnType::kUnknown11:
      // 0x0D and 0x11 hold opaque bytes (0x11 in MSysAccessObjects).
      v.kind = Value::Kind::kBinary;
      v.s.assign(slice.data.begin(), slice.data.end());
      return Status::Ok();
    case ColumnType::kMemo:
    case ColumnType::kOle: {
      // Each long value is fetched with a fresh ReadLongValue, and its Corruption errors propagate
      // to the caller.
      HVQ_ASSIGN_OR_RETURN(std::vector<uint8_t> data,
                           ReadLongValue(file, slice.data));
      if (col.type == ColumnType::kMemo) {
        v.kind = Value::Kind::kText;
        v.s = ucs2 ? DecodeJet4Text(data) : CodePageToUtf8(data, code_page);
      } else {
        v.kind = Value::Kind::kBinary;
        v.s.assign(data.begin(), data.end());
      }
      return Status::Ok();
    }
    case ColumnType::kByte:
    case ColumnType::kInt:
    case ColumnType::kLong:
    case ColumnType::kMoney:
    case ColumnType::kFloat:
    case ColumnType::kDouble:
    case ColumnType::kDateTime:
    case ColumnType::kGuid:
    case ColumnType::kNumeric:
      // Fixed-width types are decoded from their bytes. The column's scale is passed along for
      // Numeric.
      return DecodeFixedValueInto(col.type, slice.data, col.scale, out);
    case ColumnType::kComplex:
      return Status::NotSupported("column '" + col.name +
                                  "' is a complex (attachment/multi-value) "
                                  "column");
    default:
      return Status::NotSupported("column '" + col.name +
                                  "' has unsupported type " +
                                  std::to_string(static_cast<int>(col.type)));
  }
}

}  // namespace hvq::jet

// Row encoder. See row_writer.h for the layout.
#include "jet/record/row_writer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "jet/page/byte_order.h"
#include "jet/page/text.h"

namespace hvq::jet {
namespace {

// Builds the error for a Value whose kind the column type does not accept; the kind shows as its
// numeric enumerator, not as a name.
Status KindMismatch(const ColumnDef& column, const Value& value) {
  return Status::InvalidArgument("column '" + column.name + "' (" +
                                 std::string(ColumnTypeName(column.type)) +
                                 ") cannot store a value of kind " +
                                 std::to_string(static_cast<int>(value.kind)));
}

// Inclusive bounds check for the integer column types: lo and hi are accepted, so a Byte column
// takes 0 and 255 but refuses 256.
Status CheckRange(const ColumnDef& column, int64_t v, int64_t lo, int64_t hi) {
  if (v < lo || v > hi) {
    return Status::InvalidArgument("value " + std::to_string(v) +
                                   " out of range for column '" + column.name +
                                   "'");
  }
  return Status::Ok();
}

// UCS-2 code units of UTF-8 text.
std::vector<uint16_t> Utf16Units(std::string_view utf8) {
  // Utf8ToUcs2 gives little-endian byte pairs, and each pair is read back as one 16-bit unit, so
  // "é" becomes the single unit 0x00E9.
  std::vector<uint8_t> b = Utf8ToUcs2(utf8);
  std::vector<uint16_t> u(b.size() / 2);
  for (size_t i = 0; i < u.size(); ++i) u[i] = LoadU16Le(&b[2 * i]);
  return u;
}

}  // namespace

std::vector<uint8_t> EncodeTextBytes(const Format& format,
                                     std::string_view utf8, bool compress,
                                     uint16_t code_page) {
  // Code-page formats store text through the given code page, and the compress flag is ignored
  // there.
  if (format.text_encoding == TextEncoding::kCodePage) {
    return Utf8ToCodePage(utf8, code_page);
  }
  // Empty text skips this branch and is stored in the plain UCS-2 form.
  if (compress && !utf8.empty()) {
    std::vector<uint16_t> units = Utf16Units(utf8);
    // Compression needs every unit to fit in one byte and none to be zero, so "a€" (0x0061,
    // 0x20AC) falls through to plain UCS-2.
    bool ok = std::all_of(units.begin(), units.end(),
                          [](uint16_t u) { return u >= 1 && u <= 0xFF; });
    if (ok) {
      // The 0xFF 0xFE marker is followed by the low byte of each unit: "abc" becomes FF FE 61 62
      // 63, five bytes instead of six.
      std::vector<uint8_t> out = {0xFF, 0xFE};
      for (uint16_t u : units) out.push_back(static_cast<uint8_t>(u));
      return out;
    }
  }
  return Utf8ToUcs2(utf8);
}

// The fixed area ends at the furthest byte any fixed column reaches, not at the sum of their
// lengths, so gaps between fixed_offsets are kept. Booleans are skipped because their value lives
// only in the null mask. A Long at offset 0 and a Double at offset 8 give 16.
uint32_t FixedAreaSize(const TableDef& def) {
  uint32_t end = 0;
  for (const ColumnDef& c : def.columns) {
    if (!c.is_fixed() || c.type == ColumnType::kBool) continue;
    end = std::max<uint32_t>(end, uint32_t{c.fixed_offset} + c.length);
  }
  return end;
}

Result<RowField> EncodeFieldValue(const Format& format, const ColumnDef& column,
                                  const Value& value, const TextOptions& text) {
  RowField f;
  // A null value yields present = false with no bytes, and its kind and range go unchecked, so
  // NULL is accepted for every column type.
  if (value.is_null()) return f;
  f.present = true;
  // Writes the low `width` bytes of v, little-endian in two's complement: -1234 in a 2-byte Int
  // becomes 2E FB.
  auto put_int = [&](int64_t v, int width) {
    f.data.resize(width);
    for (int i = 0; i < width; ++i) {
      f.data[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    }
  };
  using K = Value::Kind;
  switch (column.type) {
    // A Boolean stores no bytes; only bool_value is set, and EncodeRow turns it into the mask bit.
    // Any nonzero Int counts as true.
    case ColumnType::kBool:
      if (value.kind == K::kBool) {
        f.bool_value = value.b;
      } else if (value.kind == K::kInt) {
        f.bool_value = value.i != 0;
      } else {
        return KindMismatch(column, value);
      }
      return f;
    case ColumnType::kByte:
      if (value.kind != K::kInt) return KindMismatch(column, value);
      HVQ_RETURN_IF_ERROR(CheckRange(column, value.i, 0, 255));
      put_int(value.i, 1);
      return f;
    case ColumnType::kInt:
      if (value.kind != K::kInt) return KindMismatch(column, value);
      HVQ_RETURN_IF_ERROR(CheckRange(column, value.i, -32768, 32767));
      put_int(value.i, 2);
      return f;
    case ColumnType::kLong:
      if (value.kind != K::kInt) return KindMismatch(column, value);
      HVQ_RETURN_IF_ERROR(CheckRange(column, value.i,
                                     std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max()));
      put_int(value.i, 4);
      return f;
    // Money keeps the full 64-bit integer in 8 bytes, so it has no range check; Int values are
    // accepted as well as Money.
    case ColumnType::kMoney:
      if (value.kind != K::kMoney && value.kind != K::kInt) {
        return KindMismatch(column, value);
      }
      put_int(value.i, 8);
      return f;
    // value.d is narrowed to 32 bits, so a Double value is accepted but stored with single
    // precision.
    case ColumnType::kFloat: {
      if (value.kind != K::kFloat && value.kind != K::kDouble) {
        return KindMismatch(column, value);
      }
      f.data.resize(4);
      StoreF32Le(f.data.data(), static_cast<float>(value.d));
      return f;
    }
    case ColumnType::kDouble:
    // DateTime shares the 8-byte double encoding with Double, and all three floating kinds are
    // accepted for either.
    case ColumnType::kDateTime: {
      if (value.kind != K::kDouble && value.kind != K::kDateTime &&
          value.kind != K::kFloat) {
        return KindMismatch(column, value);
      }
      f.data.resize(8);
      StoreF64Le(f.data.data(), value.d);
      return f;
    }
    // GUID and Numeric values are raw byte strings of exactly 16 and 17 bytes, copied unchanged;
    // any other length is refused before copying.
    case ColumnType::kGuid:
      if (value.kind != K::kGuid || value.s.size() != 16) {
        return Status::InvalidArgument("column '" + column.name +
                                       "' needs a 16-byte GUID value");
      }
      f.data.assign(value.s.begin(), value.s.end());
      return f;
    case ColumnType::kNumeric:
      if (value.kind != K::kNumeric || value.s.size() != 17) {
        return Status::InvalidArgument("column '" + column.name +
                                       "' needs a 17-byte numeric value");
      }
      f.data.assign(value.s.begin(), value.s.end());
      return f;
    case ColumnType::kBinary:
      if (value.kind != K::kBinary) return KindMismatch(column, value);
      // A Binary value may be shorter than column.length; only a longer one fails.
      if (value.s.size() > column.length) {
        return Status::InvalidArgument(
            "binary value of " + std::to_string(value.s.size()) +
            " bytes exceeds column '" + column.name + "'");
      }
      f.data.assign(value.s.begin(), value.s.end());
      return f;
    case ColumnType::kText: {
      if (value.kind != K::kText) return KindMismatch(column, value);
      // Compression needs both the caller's option and the column's compressed-unicode flag.
      bool compress = text.compress && column.compressed_unicode();
      f.data = EncodeTextBytes(format, value.s, compress, text.code_page);
      // For UCS-2 formats the limit applies to the uncompressed size of two bytes per unit, even
      // when the stored bytes are compressed: "abc" stores 5 bytes but counts as 6. Code-page text
      // is checked by its encoded length.
      size_t plain = format.text_encoding == TextEncoding::kUcs2
                         ? Utf16Units(value.s).size() * 2
                         : f.data.size();
      if (plain > column.length) {
        return Status::InvalidArgument("text of " + std::to_string(plain) +
                                       " bytes exceeds column '" + column.name +
                                       "'");
      }
      return f;
    }
    // Types without a case here, Memo and OLE among them, fail instead of producing bytes.
    default:
      return Status::InvalidArgument("column '" + column.name + "' of type " +
                                     std::string(ColumnTypeName(column.type)) +
                                     " is not encoded by EncodeFieldValue");
  }
}

Result<std::vector<uint8_t>> EncodeRow(const Format& format,
                                       const TableDef& def,
                                       std::span<const RowField> fields) {
  // Field i is laid out with def.columns[i], so the two must line up one to one.
  if (fields.size() != def.columns.size()) {
    return Status::InvalidArgument(
        "row has " + std::to_string(fields.size()) + " fields, table has " +
        std::to_string(def.columns.size()) + " columns");
  }
  // A one-byte var offset selects the Jet 3 layout with its jump table; cc is the width of the
  // leading column count.
  const bool jet3 = format.row_var_offset_size == 1;
  const uint32_t cc = format.row_column_count_size;
  // The stored count and the mask cover max_columns and every column number in use: number 20 with
  // max_columns 10 gives num_cols 21 and a 3-byte mask.
  uint32_t num_cols = def.max_columns;
  for (const ColumnDef& c : def.columns) {
    num_cols = std::max<uint32_t>(num_cols, uint32_t{c.number} + 1);
  }
  const uint32_t mask_size = (num_cols + 7) / 8;
  const uint32_t fixed_size = FixedAreaSize(def);
  // The var table likewise gets a slot for every var_index up to the highest; slots no column
  // fills stay nullptr and get zero length.
  uint32_t var_count = def.var_column_count;
  for (const ColumnDef& c : def.columns) {
    if (!c.is_fixed()) {
      var_count = std::max<uint32_t>(var_count, uint32_t{c.var_index} + 1);
    }
  }

  // The fixed area starts zeroed, so a null fixed column keeps its space, filled with zeros.
  std::vector<uint8_t> row(cc + fixed_size, 0);
  if (cc == 1) {
    row[0] = static_cast<uint8_t>(num_cols);
  } else {
    StoreU16Le(row.data(), static_cast<uint16_t>(num_cols));
  }
  std::vector<uint8_t> mask(mask_size, 0);
  std::vector<const RowField*> var_fields(var_count, nullptr);
  for (size_t i = 0; i < fields.size(); ++i) {
    const ColumnDef& c = def.columns[i];
    const RowField& f = fields[i];
    bool bit = f.present;
    // Booleans only set their mask bit; fixed columns are copied to fixed_offset after the count,
    // and variable ones are gathered by var_index for the pass below.
    if (c.type == ColumnType::kBool) {
      bit = f.present && f.bool_value;
    } else if (c.is_fixed()) {
      if (f.present) {
        // The length must match exactly, so a wrong-sized field cannot spill into its neighbours.
        if (f.data.size() != c.length) {
          return Status::InvalidArgument("fixed column '" + c.name +
                                         "' needs " + std::to_string(c.length) +
                                         " bytes, got " +
                                         std::to_string(f.data.size()));
        }
        std::copy(f.data.begin(), f.data.end(),
                  row.begin() + cc + c.fixed_offset);
      }
    } else {
      var_fields[c.var_index] = &f;
    }
    // Column 9 sets bit 1 of mask byte 1.
    if (bit) mask[c.number / 8] |= static_cast<uint8_t>(1u << (c.number % 8));
  }

  if (var_count > 0) {
    // Offsets of var slots 0..n-1 and eod (slot n), from the row start.
    std::vector<uint32_t> offsets(var_count + 1);
    for (uint32_t v = 0; v < var_count; ++v) {
      // A slot's offset is the row length before its bytes, so a null or unfilled slot shares the
      // next slot's offset and has zero length.
      offsets[v] = static_cast<uint32_t>(row.size());
      const RowField* f = var_fields[v];
      if (f != nullptr && f->present) {
        row.insert(row.end(), f->data.begin(), f->data.end());
      }
    }
    offsets[var_count] = static_cast<uint32_t>(row.size());
    const uint32_t data_len = static_cast<uint32_t>(row.size());
    if (!jet3) {
      // Offsets go out as 16-bit values from eod down to slot 0, then var_len, so var_len ends up
      // right before the mask.
      for (uint32_t v = var_count + 1; v-- > 0;) {
        uint8_t b[2];
        StoreU16Le(b, static_cast<uint16_t>(offsets[v]));
        row.insert(row.end(), b, b + 2);
      }
      uint8_t b[2];
      StoreU16Le(b, static_cast<uint16_t>(var_count));
      row.insert(row.end(), b, b + 2);
    } else {
      // Jet 3 keeps var_len in one byte.
      if (var_count > 255) {
        return Status::InvalidArgument("too many variable columns for Jet 3");
      }
      // Jump entries depend on the final length, which depends on them.
      uint32_t jumps = 0;
      // len is the final row length (data, n+1 offset bytes, jump entries, var_len, mask), and
      // each added entry can push it past another 256 boundary. With data_len 600, var_count 4 and
      // mask_size 2, len is 608 and want is 2; with 2 jumps len is 610, want stays 2, and the loop
      // stops.
      while (true) {
        uint32_t len = data_len + (var_count + 1) + jumps + 1 + mask_size;
        uint32_t want = (len - 1) / 256;
        if (want <= jumps) break;
        jumps = want;
      }
      for (uint32_t v = var_count + 1; v-- > 0;) {
        // Only the low byte of each offset is kept; the jump table records how many 256-byte
        // blocks lie below it.
        row.push_back(static_cast<uint8_t>(offsets[v] & 0xFF));
      }
      std::vector<uint8_t> table(jumps, 0xFF);
      // With offsets {40, 300, 520, 610} and 2 jumps, entry 0 is slot 1 and entry 1 is slot 2; an
      // entry that no slot reaches stays 0xFF.
      for (uint32_t k = 0; k < jumps; ++k) {
        for (uint32_t v = 0; v <= var_count; ++v) {
          if (offsets[v] >= (k + 1) * 256) {
            table[k] = static_cast<uint8_t>(v);
            break;
          }
        }
      }
      // The table is written last entry first, like var_table, then var_len as one byte.
      for (uint32_t k = jumps; k-- > 0;) row.push_back(table[k]);
      row.push_back(static_cast<uint8_t>(var_count));
    }
  }
  // The mask always ends the row, with or without variable columns; ClearNullBit relies on this.
  row.insert(row.end(), mask.begin(), mask.end());
  // The limit is checked only after assembly, because the jump table and the mask both add to the
  // length.
  if (row.size() > format.max_row_size) {
    return Status::InvalidArgument("row of " + std::to_string(row.size()) +
                                   " bytes exceeds the maximum of " +
                                   std::to_string(format.max_row_size));
  }
  return row;
}

void ClearNullBit(const Format& format, uint16_t column, MutableBytes row) {
  // Jet 4 rows start with a two-byte column count; other versions start with one byte.
  const bool jet4 = format.version == JetVersion::kJet4;
  const size_t count_size = jet4 ? 2 : 1;
  // A row too short for the count or for the mask it implies is left unchanged, and so is any
  // column number at or past the count.
  if (row.size() < count_size) return;
  const uint32_t columns = jet4 ? LoadU16Le(row.data()) : row[0];
  if (column >= columns) return;
  const size_t mask = (columns + 7) / 8;
  if (row.size() < count_size + mask) return;
  // With 10 columns the mask is the last 2 bytes, so column 9 clears bit 1 of the row's final
  // byte.
  row[row.size() - mask + column / 8] &=
      static_cast<uint8_t>(~(1u << (column % 8)));
}

}  // namespace hvq::jet

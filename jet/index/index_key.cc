// Index key encoding per column type; layout in index_key.h.
#include "jet/index/index_key.h"

#include <bit>
#include <cstring>
#include <string>

#include "jet/page/byte_order.h"

namespace hvq::jet {
namespace {

// Inverts each byte in the half-open range [from, to); the descending, negative IEEE and Numeric
// encodings all rely on it.
void Invert(uint8_t* from, uint8_t* to) {
  for (uint8_t* p = from; p < to; ++p) *p = ~*p;
}

// 8-byte groups, each followed by 0x09 (more follows) or the count of
// bytes used in the final zero-padded group; descending inverts the data
// and the final count, not the inner 0x09s. Writes GroupedBinarySize(n)
// bytes at `out`.
size_t GroupedBinarySize(size_t n) { return (n + 7) / 8 * 9; }
// Worked case: n = 10 gives bytes 0..7 then 0x09, then bytes 8..9, six zero bytes and the count 2,
// for 18 bytes, which is GroupedBinarySize(10).
void WriteGroupedBinary(const uint8_t* data, size_t n, bool ascending,
                        uint8_t* out) {
  size_t pos = 0;
  // The test is strict (>), so a final full group still ends with its count. For n = 16 the first
  // group ends 0x09 and the second ends 8, never 0x09.
  while (n - pos > 8) {
    std::memcpy(out, data + pos, 8);
    if (!ascending) Invert(out, out + 8);
    out[8] = 0x09;
    out += 9;
    pos += 8;
  }
  const size_t rest = n - pos;
  // An empty value writes nothing here, matching GroupedBinarySize(0) = 0; only the caller's start
  // flag remains.
  if (rest == 0) return;
  std::memcpy(out, data + pos, rest);
  std::memset(out + rest, 0, 8 - rest);
  out[8] = static_cast<uint8_t>(rest);
  // The range is nine bytes, so the final count marker is inverted along with the data. Inner
  // groups inverted only their first eight bytes, which leaves their 0x09 markers intact.
  if (!ascending) Invert(out, out + 9);
}

// A fixed-width value as its key is made from it: integers (two's
// complement) and IEEE bits in `bits`; GUID and Numeric bytes, in stored
// order, at `bytes`. Both the decoded value and the stored column reduce to
// this, so the two share one encoder per type.
struct FixedKeyInput {
  // Only the low bytes of the column's width are used. Upper bits may hold a sign extension (from
  // Value::i) or zeros (from stored bytes) without changing the key.
  uint64_t bits = 0;
  // Borrowed pointer to 16 GUID bytes or 17 Numeric bytes. It must outlive the WriteFixedKey call.
  const uint8_t* bytes = nullptr;
};

// Chooses the sign treatment in WriteScalarKey: none, sign-bit flip, or the IEEE rule.
enum class Scalar { kUnsigned, kSigned, kIeee };

uint8_t StartFlag(bool asc) {
  return asc ? kKeyStartAscending : kKeyStartDescending;
}

// The start flag then the low `width` bytes of `k` big-endian: signed
// integers with the sign bit flipped; IEEE bits with the sign bit flipped
// when non-negative, every bit inverted when negative; descending inverts
// it all.
size_t WriteScalarKey(uint64_t k, int width, Scalar scalar, bool asc,
                      uint8_t* out) {
  // The top bit of the column's width: 0x80 for one byte, 1 << 63 for eight.
  const uint64_t sign = uint64_t{1} << (8 * width - 1);
  // Negative IEEE values invert every bit, so a larger magnitude sorts lower. For double -1,
  // 0xBFF0000000000000 becomes 0x400FFFFFFFFFFFFF, as the KnownKeys test expects.
  if (scalar == Scalar::kIeee && (k & sign) != 0) {
    k = ~k;
  } else if (scalar != Scalar::kUnsigned) {
    // For Long -1, the bits are all ones. XOR with 0x80000000 leaves 0x7FFFFFFF in the low four
    // bytes, which gives the key 7f 7fffffff.
    k ^= sign;
  }
  // Descending is the bitwise complement. For Long 4813 (0x12CD), 0x800012CD becomes 0x7FFFED32
  // after the sign-bit flip, so the key is 80 7fffed32.
  if (!asc) k = ~k;
  out[0] = StartFlag(asc);
  // Emits the low `width` bytes most significant first, so bytewise comparison follows numeric
  // order. Any bits above the width are dropped here.
  for (int i = 0; i < width; ++i) {
    out[1 + i] = static_cast<uint8_t>(k >> (8 * (width - 1 - i)));
  }
  return 1 + width;
}

// Stored as u32, u16, u16 little-endian then 8 bytes: the key takes the
// first three groups in textual (big-endian) order.
size_t WriteGuidKey(const uint8_t* s, bool asc, uint8_t* out) {
  // Reorders the three little-endian leading fields into big-endian before grouping. The final
  // eight bytes are copied unchanged.
  uint8_t text_order[16];
  StoreU32Be(text_order, LoadU32Le(s));
  StoreU16Be(text_order + 4, LoadU16Le(s + 4));
  StoreU16Be(text_order + 6, LoadU16Le(s + 6));
  std::memcpy(text_order + 8, s + 8, 8);
  out[0] = StartFlag(asc);
  WriteGroupedBinary(text_order, 16, asc, out + 1);
  // One flag plus two nine-byte groups makes 19 bytes, the value kMaxStoredColumnKey is sized for.
  return 1 + GroupedBinarySize(16);
}

// Stored: sign byte, then four u32 little-endian words, most significant
// first. Key: 0xFF (non-negative) or 0x00 (negative), then the 128-bit
// magnitude big-endian, inverted when the sign matches the direction
// (negative ascending, positive descending).
size_t WriteNumericKey(const uint8_t* s, bool asc, uint8_t* out) {
  // Only the top bit of the first stored byte is read as the sign. The rest of that byte is
  // ignored.
  const bool negative = (s[0] & 0x80) != 0;
  out[0] = StartFlag(asc);
  // The sign byte is never inverted, even for descending keys. Only the magnitude bytes after it
  // are.
  out[1] = negative ? 0x00 : 0xFF;
  // The four stored words come most significant first but are each little-endian, so each one is
  // byte-swapped into big-endian.
  for (int w = 0; w < 4; ++w)
    StoreU32Be(out + 2 + 4 * w, LoadU32Le(s + 1 + 4 * w));
  // For -1.1 descending, negative is true and asc is false, so nothing is inverted. The key is 80
  // 00, then zeros, then 00000002 8fa6ae00.
  if (negative == asc) Invert(out + 2, out + 18);
  // Numeric keys are always 18 bytes: start flag, sign byte and the 16-byte magnitude.
  return 18;
}

// Booleans have no null: a missing value is false.
size_t WriteBoolKey(bool b, bool asc, uint8_t* out) {
  out[0] = StartFlag(asc);
  // The byte is 0x00 when the value equals the direction. Ascending true gives 00, ascending false
  // gives ff, and descending true gives ff.
  out[1] = (b == asc) ? 0x00 : 0xFF;
  return 2;
}

size_t WriteNullKey(bool asc, uint8_t* out) {
  // A null key is a single flag byte with no start flag, so nulls sort before ascending values and
  // after descending ones.
  out[0] = asc ? kKeyNullAscending : kKeyNullDescending;
  return 1;
}

// The key of a non-null value of a fixed-width `type` (one that
// HasStoredColumnKey takes, Bool aside); at most kMaxStoredColumnKey bytes.
size_t WriteFixedKey(ColumnType type, bool asc, const FixedKeyInput& in,
                     uint8_t* out) {
  switch (type) {
    case ColumnType::kByte:
      return WriteScalarKey(in.bits, 1, Scalar::kUnsigned, asc, out);
    case ColumnType::kInt:
      return WriteScalarKey(in.bits, 2, Scalar::kSigned, asc, out);
    case ColumnType::kLong:
      return WriteScalarKey(in.bits, 4, Scalar::kSigned, asc, out);
    case ColumnType::kMoney:
      return WriteScalarKey(in.bits, 8, Scalar::kSigned, asc, out);
    case ColumnType::kFloat:
      return WriteScalarKey(in.bits, 4, Scalar::kIeee, asc, out);
    case ColumnType::kDouble:
    case ColumnType::kDateTime:
      return WriteScalarKey(in.bits, 8, Scalar::kIeee, asc, out);
    case ColumnType::kGuid:
      return WriteGuidKey(in.bytes, asc, out);
    case ColumnType::kNumeric:
      return WriteNumericKey(in.bytes, asc, out);
    // Returns 0 for a type without a case. WriteStoredColumnKey passes that 0 on as its refusal.
    default:
      return 0;
  }
}

// The single a Value holds was widened to double: a signalling NaN comes
// back quiet, its payload kept. Stored bits are taken the same way.
uint32_t WidenedSingleBits(uint32_t bits) {
  // A NaN has all exponent bits set and a non-zero mantissa. Infinities have a zero mantissa and
  // are left unchanged.
  const bool nan = (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu);
  // Sets the quiet bit. For example, 0x7F800001 becomes 0x7FC00001, which matches what
  // AppendColumnKey gets after narrowing the widened double back to float.
  return nan ? bits | 0x00400000u : bits;
}

void AppendWritten(const uint8_t* key, size_t n, std::vector<uint8_t>* out) {
  out->insert(out->end(), key, key + n);
}

bool ValueIsFor(const Value& v, Value::Kind kind) { return v.kind == kind; }

// Shared by every kind or size mismatch in AppendColumnKey, giving InvalidArgument.
Status WrongKind(const KeyColumnSpec& spec) {
  return Status::InvalidArgument(
      std::string("value does not match column type ") +
      std::string(ColumnTypeName(spec.type)));
}

}  // namespace

// Only sort order 0x409 is encodable. Jet 3 takes General97 whatever sort_version holds, while Jet
// 4 needs sort_version 0; anything else is unsupported.
TextCollation CollationFor(const KeyColumnSpec& spec) {
  constexpr uint16_t kGeneral = 0x409;
  if (spec.sort_order != kGeneral) return TextCollation::kUnsupported;
  if (spec.version == JetVersion::kJet3) return TextCollation::kGeneral97;
  if (spec.sort_version == 0) return TextCollation::kGeneralLegacy;
  return TextCollation::kUnsupported;
}

Status AppendColumnKey(const KeyColumnSpec& spec, const Value& value,
                       std::vector<uint8_t>* out) {
  const bool asc = spec.ascending;
  // Sized for the longest fixed key. Binary and Text keys have no fixed bound and are written
  // straight into `out` instead.
  uint8_t key[kMaxStoredColumnKey];
  // Bool is handled before the null check, so a null Bool, or a value of any other kind, encodes
  // as false (7f ff ascending) rather than as a null flag.
  if (spec.type == ColumnType::kBool) {
    const bool b = value.kind == Value::Kind::kBool && value.b;
    AppendWritten(key, WriteBoolKey(b, asc, key), out);
    return Status::Ok();
  }
  // Every non-Bool type gives the one-byte null key, including types that would otherwise be
  // refused.
  if (value.is_null()) {
    AppendWritten(key, WriteNullKey(asc, key), out);
    return Status::Ok();
  }
  FixedKeyInput in;
  switch (spec.type) {
    case ColumnType::kByte:
    case ColumnType::kInt:
    case ColumnType::kLong:
      // Byte, Int and Long all take Value::Kind::kInt. WriteScalarKey then keeps just the column's
      // width of the two's complement bits.
      if (!ValueIsFor(value, Value::Kind::kInt)) return WrongKind(spec);
      in.bits = static_cast<uint64_t>(value.i);
      break;
    case ColumnType::kMoney:
      if (!ValueIsFor(value, Value::Kind::kMoney)) return WrongKind(spec);
      in.bits = static_cast<uint64_t>(value.i);
      break;
    case ColumnType::kFloat:
      if (!ValueIsFor(value, Value::Kind::kFloat)) return WrongKind(spec);
      // The double is narrowed to float before its bits are taken, so a Single key uses 32-bit
      // IEEE bits.
      in.bits = std::bit_cast<uint32_t>(static_cast<float>(value.d));
      break;
    case ColumnType::kDouble:
    case ColumnType::kDateTime:
      // Double and DateTime columns each accept a value of either kind, since both hold the double
      // in `d`.
      if (!ValueIsFor(value, Value::Kind::kDouble) &&
          !ValueIsFor(value, Value::Kind::kDateTime)) {
        return WrongKind(spec);
      }
      in.bits = std::bit_cast<uint64_t>(value.d);
      break;
    case ColumnType::kGuid:
      // A GUID value must carry exactly its 16 stored bytes; any other size is rejected as the
      // wrong kind.
      if (!ValueIsFor(value, Value::Kind::kGuid) || value.s.size() != 16) {
        return WrongKind(spec);
      }
      in.bytes = reinterpret_cast<const uint8_t*>(value.s.data());
      break;
    case ColumnType::kNumeric:
      // 17 bytes: the sign byte and four 4-byte words, the layout WriteNumericKey reads.
      if (!ValueIsFor(value, Value::Kind::kNumeric) || value.s.size() != 17) {
        return WrongKind(spec);
      }
      in.bytes = reinterpret_cast<const uint8_t*>(value.s.data());
      break;
    case ColumnType::kBinary: {
      if (!ValueIsFor(value, Value::Kind::kBinary)) return WrongKind(spec);
      const size_t at = out->size();
      // The vector grows by exactly the key's size so the grouped bytes can be written in place
      // after the start flag.
      out->resize(at + 1 + GroupedBinarySize(value.s.size()));
      (*out)[at] = StartFlag(asc);
      WriteGroupedBinary(reinterpret_cast<const uint8_t*>(value.s.data()),
                         value.s.size(), asc, out->data() + at + 1);
      return Status::Ok();
    }
    case ColumnType::kText:
    case ColumnType::kMemo: {
      if (!ValueIsFor(value, Value::Kind::kText)) return WrongKind(spec);
      const TextCollation c = CollationFor(spec);
      if (c == TextCollation::kUnsupported) {
        return Status::NotSupported(
            "text key in collation " + std::to_string(spec.sort_order) +
            " version " + std::to_string(spec.sort_version));
      }
      // AppendTextKey appends after the flag, so the flag's position is recorded and the flag is
      // set to descending only once the text key has succeeded.
      const size_t flag_at = out->size();
      out->push_back(kKeyStartAscending);
      HVQ_RETURN_IF_ERROR(AppendTextKey(c, value.s, asc, out));
      if (!asc) (*out)[flag_at] = kKeyStartDescending;
      return Status::Ok();
    }
    default:
      return Status::NotSupported(std::string("index key for column type ") +
                                  std::string(ColumnTypeName(spec.type)));
  }
  // Fixed types reach this point with `in` filled, and their key goes through the same
  // WriteFixedKey as the stored-bytes path.
  AppendWritten(key, WriteFixedKey(spec.type, asc, in, key), out);
  return Status::Ok();
}

size_t WriteStoredColumnKey(const KeyColumnSpec& spec, bool present,
                            Bytes stored, uint8_t* out) {
  const bool asc = spec.ascending;
  // For Bool, `present` is the value itself, so a clear bit encodes as false, as AppendColumnKey
  // does for a null Bool.
  if (spec.type == ColumnType::kBool) return WriteBoolKey(present, asc, out);
  if (!HasStoredColumnKey(spec.type)) return 0;
  // Null is checked before the length check, so an absent column needs no stored bytes.
  if (!present) return WriteNullKey(asc, out);
  // A value shorter than the type's width returns 0. Longer input is accepted, and only the
  // leading width bytes are read.
  if (stored.size() < FixedDataSize(spec.type)) return 0;
  const uint8_t* p = stored.data();
  FixedKeyInput in;
  switch (spec.type) {
    case ColumnType::kByte:
      // Loads are zero-extended. WriteScalarKey flips only the width's top bit, so the result
      // equals the sign-extended Value path.
      in.bits = p[0];
      break;
    case ColumnType::kInt:
      in.bits = LoadU16Le(p);
      break;
    case ColumnType::kLong:
      in.bits = LoadU32Le(p);
      break;
    case ColumnType::kFloat:
      // Applies the quieting that a float-to-double-to-float round trip gives, so a signalling
      // NaN's stored key equals its Value key.
      in.bits = WidenedSingleBits(LoadU32Le(p));
      break;
    case ColumnType::kMoney:
    case ColumnType::kDouble:
    case ColumnType::kDateTime:
      in.bits = LoadU64Le(p);
      break;
    // Any other taken type keeps a pointer to the stored bytes. WriteFixedKey reads them for GUID
    // and Numeric and returns 0 for a type it has no case for.
    default:  // GUID, Numeric
      in.bytes = p;
      break;
  }
  return WriteFixedKey(spec.type, asc, in, out);
}

// Builds the same spec fields that EncodeIndexKeyAt builds per column, one spec per index column
// in index order.
Result<std::vector<KeyColumnSpec>> KeySpecsFor(const Format& format,
                                               const TableDef& def,
                                               const RealIndexDef& index) {
  std::vector<KeyColumnSpec> specs;
  for (const IndexColumn& ic : index.columns) {
    const ColumnDef* col = def.FindColumn(ic.column_number);
    if (col == nullptr) {
      return Status::NotFound("index names column " +
                              std::to_string(ic.column_number) +
                              " which the table lacks");
    }
    KeyColumnSpec s;
    s.type = col->type;
    s.ascending = ic.ascending;
    s.version = format.version;
    s.sort_order = col->sort_order;
    s.sort_version = col->sort_version;
    specs.push_back(s);
  }
  return specs;
}

bool IndexCoversRow(const TableDef& def, const RealIndexDef& index,
                    const std::vector<Value>& row) {
  // Only an index that ignores nulls can leave a row out.
  if (!index.ignore_nulls()) return true;
  for (const IndexColumn& ic : index.columns) {
    // Columns are matched by number, and the scan is bounded by both the definition and the row,
    // so a short row cannot be overrun.
    for (size_t i = 0; i < def.columns.size() && i < row.size(); ++i) {
      if (def.columns[i].number != ic.column_number) continue;
      // A Bool column counts as present even when null, so an index with a Bool column covers
      // every row.
      if (def.columns[i].type == ColumnType::kBool || !row[i].is_null()) {
        return true;
      }
    }
  }
  // Reached only when every indexed column is null or absent from the row.
  return false;
}

Result<std::vector<uint8_t>> EncodeIndexKey(const Format& format,
                                            const TableDef& def,
                                            const RealIndexDef& index,
                                            const std::vector<Value>& row) {
  std::vector<uint8_t> key;
  // The key is built into a fresh vector; EncodeIndexKeyInto clears it through EncodeIndexKeyAt.
  HVQ_RETURN_IF_ERROR(EncodeIndexKeyInto(format, def, index, row, &key));
  return key;
}

Status EncodeIndexKeyInto(const Format& format, const TableDef& def,
                          const RealIndexDef& index,
                          const std::vector<Value>& row,
                          std::vector<uint8_t>* key) {
  // The row must have exactly one value per column, because positions index both the row and
  // def.columns.
  if (row.size() != def.columns.size()) {
    return Status::InvalidArgument(
        "row has " + std::to_string(row.size()) + " values, table has " +
        std::to_string(def.columns.size()) + " columns");
  }
  // Positions are found again on every call. EncodeIndexKeyAt lets a caller compute them once.
  HVQ_ASSIGN_OR_RETURN(std::vector<size_t> positions,
                       IndexColumnPositions(def, index));
  return EncodeIndexKeyAt(format, def, index, positions, row, key);
}

Result<std::vector<size_t>> IndexColumnPositions(const TableDef& def,
                                                 const RealIndexDef& index) {
  std::vector<size_t> positions;
  for (const IndexColumn& ic : index.columns) {
    // The column count serves as the "not found" sentinel.
    size_t pos = def.columns.size();
    for (size_t i = 0; i < def.columns.size(); ++i) {
      // The scan does not stop at the first match, so with repeated column numbers the last one is
      // used.
      if (def.columns[i].number == ic.column_number) pos = i;
    }
    if (pos == def.columns.size()) {
      return Status::NotFound("index names column " +
                              std::to_string(ic.column_number) +
                              " which the table lacks");
    }
    positions.push_back(pos);
  }
  return positions;
}

Status EncodeIndexKeyAt(const Format& format, const TableDef& def,
                        const RealIndexDef& index,
                        std::span<const size_t> positions,
                        const std::vector<Value>& row,
                        std::vector<uint8_t>* key) {
  // Guards against positions computed for a different index.
  if (positions.size() != index.columns.size()) {
    return Status::InvalidArgument(
        "key column positions do not match the index");
  }
  // The key is cleared first, so a reused buffer holds only this row's key. On an error it keeps
  // whatever columns were appended before the failure.
  key->clear();
  for (size_t k = 0; k < positions.size(); ++k) {
    const IndexColumn& ic = index.columns[k];
    const size_t pos = positions[k];
    // Positions can come from a caller's cache, so each one is checked against both the definition
    // and the row.
    if (pos >= def.columns.size() || pos >= row.size()) {
      return Status::InvalidArgument("key column position out of range");
    }
    const ColumnDef& col = def.columns[pos];
    KeyColumnSpec s;
    s.type = col.type;
    s.ascending = ic.ascending;
    s.version = format.version;
    s.sort_order = col.sort_order;
    s.sort_version = col.sort_version;
    // Column keys are concatenated in index order; the first refusal ends the key with that
    // status.
    HVQ_RETURN_IF_ERROR(AppendColumnKey(s, row[pos], key));
  }
  return Status::Ok();
}

}  // namespace hvq::jet

// Fixed-size value decoding and canonical formatting.
#include "jet/record/value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace hvq::jet {
namespace {

// Days from civil (proleptic Gregorian), after H. Hinnant's algorithm.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  // The epoch moves from 1970-01-01 to 0000-03-01, which puts each leap day at the end of its
  // year.
  z += 719468;
  // An era is a 400-year cycle of 146097 days. Subtracting 146096 for negative z makes the
  // division round toward minus infinity.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The year of the era (0..399) is found by removing the 4-, 100- and 400-year leap-day
  // corrections before dividing by 365.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t yy = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0..11); 153 days span every 5 months of this shifted calendar.
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yy + (*m <= 2 ? 1 : 0);
}

// Each byte becomes two digits, high nibble first; for example, 0xA5 becomes "a5" or "A5".
std::string Hex(const std::string& s, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Prints mag with `scale` digits after the point. Zeros are padded so at least one digit precedes
// the point: mag 5 at scale 4 gives "0.0005", and 12345 gives "1.2345".
std::string ScaledDecimal(unsigned __int128 mag, bool negative, int scale) {
  std::string digits;
  if (mag == 0) digits = "0";
  while (mag > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(mag % 10)));
    mag /= 10;
  }
  while (static_cast<int>(digits.size()) <= scale) digits.push_back('0');
  std::string out(digits.rbegin(), digits.rend());
  if (scale > 0) out.insert(out.size() - scale, ".");
  // A value that prints as all zeros drops its sign, so no "-0.0000" appears.
  bool zero = out.find_first_not_of("0.") == std::string::npos;
  if (negative && !zero) out.insert(0, "-");
  return out;
}

// std::to_chars without a precision gives the shortest text that round-trips. Casting to float
// prints a float column's own shortest form, for example "0.1" rather than the double expansion of
// 0.1f.
std::string ShortestDouble(double d, bool is_float) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  std::to_chars_result r =
      is_float ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d))
               : std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

}  // namespace

// Every field is cleared, so a reused Value carries nothing over from an earlier decode of another
// kind.
void ResetValue(Value* v) {
  v->kind = Value::Kind::kNull;
  v->b = false;
  v->i = 0;
  v->d = 0;
  v->s.clear();
  v->scale = 0;
}

Result<Value> DecodeFixedValue(ColumnType type, Bytes data, uint8_t scale) {
  Value v;
  HVQ_RETURN_IF_ERROR(DecodeFixedValueInto(type, data, scale, &v));
  return v;
}

Status DecodeFixedValueInto(ColumnType type, Bytes data, uint8_t scale,
                            Value* out) {
  // A FixedDataSize of 0 marks a type with no fixed width.
  size_t need = FixedDataSize(type);
  if (need == 0) {
    return Status::InvalidArgument("not a fixed-size column type");
  }
  if (data.size() < need) {
    return Status::Corruption(std::string(ColumnTypeName(type)) +
                              " value has " + std::to_string(data.size()) +
                              " bytes, needs " + std::to_string(need));
  }
  const uint8_t* p = data.data();
  Value& v = *out;
  // The reset comes only after the size checks, so on an error `out` keeps its old contents.
  ResetValue(out);
  switch (type) {
    case ColumnType::kByte:
      v.kind = Value::Kind::kInt;
      v.i = p[0];
      break;
    case ColumnType::kInt:
      v.kind = Value::Kind::kInt;
      // Casting to the signed width sign-extends: stored bytes 0xFF 0xFF decode as -1.
      v.i = static_cast<int16_t>(LoadU16Le(p));
      break;
    case ColumnType::kLong:
      v.kind = Value::Kind::kInt;
      v.i = static_cast<int32_t>(LoadU32Le(p));
      break;
    case ColumnType::kBigInt:
      v.kind = Value::Kind::kInt;
      v.i = static_cast<int64_t>(LoadU64Le(p));
      break;
    case ColumnType::kMoney:
      v.kind = Value::Kind::kMoney;
      v.i = static_cast<int64_t>(LoadU64Le(p));
      break;
    case ColumnType::kFloat:
      v.kind = Value::Kind::kFloat;
      v.d = LoadF32Le(p);
      break;
    case ColumnType::kDouble:
      v.kind = Value::Kind::kDouble;
      v.d = LoadF64Le(p);
      break;
    case ColumnType::kDateTime:
      v.kind = Value::Kind::kDateTime;
      v.d = LoadF64Le(p);
      break;
    case ColumnType::kGuid:
      v.kind = Value::Kind::kGuid;
      v.s.assign(reinterpret_cast<const char*>(p), 16);
      break;
    case ColumnType::kNumeric:
      v.kind = Value::Kind::kNumeric;
      // The 17 raw numeric bytes are kept as stored; FormatValue decodes them, along with the
      // scale.
      v.s.assign(reinterpret_cast<const char*>(p), 17);
      v.scale = scale;
      break;
    default:
      return Status::InvalidArgument("not a fixed-size column type");
  }
  return Status::Ok();
}

CivilTime JetDateToCivil(double days) {
  CivilTime t;
  // A non-finite or out-of-range day count yields the default CivilTime.
  if (!std::isfinite(days) || std::fabs(days) > 3.0e6) return t;
  // Jet counts negative dates as "day part back, time part forward".
  double day_part = std::trunc(days);
  // The fraction counts forward from the truncated day. For example, -1.25 gives day -1 at 06:00,
  // which is 1899-12-29 06:00.
  double frac = std::fabs(days - day_part);
  int64_t secs = static_cast<int64_t>(std::llround(frac * 86400.0));
  int64_t day = static_cast<int64_t>(day_part);
  // Rounding can reach a full day, for example 0.999999 * 86400 rounds to 86400; the carry moves
  // the day one further from zero.
  if (secs >= 86400) {
    secs -= 86400;
    day += days < 0 ? -1 : 1;
  }
  // 1899-12-30 is 25569 days before 1970-01-01.
  CivilFromDays(day - 25569, &t.year, &t.month, &t.day);
  t.hour = static_cast<int>(secs / 3600);
  t.minute = static_cast<int>((secs / 60) % 60);
  t.second = static_cast<int>(secs % 60);
  return t;
}

std::string FormatValue(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return "";
    case Value::Kind::kBool:
      return v.b ? "1" : "0";
    case Value::Kind::kInt:
      return std::to_string(v.i);
    case Value::Kind::kMoney: {
      bool neg = v.i < 0;
      unsigned __int128 mag =
          neg ? static_cast<unsigned __int128>(-(v.i + 1)) + 1
              : static_cast<unsigned __int128>(v.i);
      // Money is a fixed-point count in ten-thousandths: i = -12345 prints as "-1.2345".
      return ScaledDecimal(mag, neg, 4);
    }
    case Value::Kind::kFloat:
      return ShortestDouble(v.d, true);
    case Value::Kind::kDouble:
      return ShortestDouble(v.d, false);
    case Value::Kind::kDateTime: {
      CivilTime t = JetDateToCivil(v.d);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d",
                    static_cast<long long>(t.year), t.month, t.day, t.hour,
                    t.minute, t.second);
      return buf;
    }
    case Value::Kind::kText:
      return v.s;
    case Value::Kind::kBinary:
      return Hex(v.s, false);
    case Value::Kind::kGuid: {
      if (v.s.size() != 16) return Hex(v.s, true);
      const auto* p = reinterpret_cast<const uint8_t*>(v.s.data());
      char buf[64];
      // The first three GUID fields are printed from little-endian words; the last eight bytes are
      // printed in stored order.
      std::snprintf(buf, sizeof buf,
                    "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                    LoadU32Le(p), LoadU16Le(p + 4), LoadU16Le(p + 6), p[8],
                    p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
      return buf;
    }
    case Value::Kind::kNumeric: {
      // Byte 0 carries the sign in bit 0x80. Bytes 1..16 are four little-endian u32 words, most
      // significant word first, which together form the 128-bit magnitude.
      if (v.s.size() != 17) return Hex(v.s, false);
      const auto* p = reinterpret_cast<const uint8_t*>(v.s.data());
      unsigned __int128 mag = 0;
      for (int w = 0; w < 4; ++w) {
        mag = (mag << 32) | LoadU32Le(p + 1 + 4 * w);
      }
      return ScaledDecimal(mag, (p[0] & 0x80) != 0, v.scale);
    }
  }
  return "";
}

}  // namespace hvq::jet

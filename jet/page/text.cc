// Text conversions. Windows-1252 is built in; other code pages go through
// iconv.
#include "jet/page/text.h"

#include <iconv.h>

#include <array>
#include <cstring>
#include <string>

namespace hvq::jet {
namespace {

// Windows-1252 0x80..0x9F; 0 marks an undefined position (kept as the C1
// control of the same value).
constexpr std::array<uint16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Picks 1 to 4 bytes by the size of cp; for example 0xE9 is below 0x800, so it becomes 0xC3 0xA9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Bytes outside 0x80..0x9F equal their code points; inside that range the table supplies the code
// point, and a 0 entry leaves the byte as the control character of the same value.
std::string Cp1252ToUtf8(Bytes bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (uint8_t b : bytes) {
    uint32_t cp = b;
    if (b >= 0x80 && b < 0xA0 && kCp1252High[b - 0x80] != 0) {
      cp = kCp1252High[b - 0x80];
    }
    AppendUtf8(out, cp);
  }
  return out;
}

// Converts into a buffer of 4 bytes per input byte plus 16; returns false if iconv cannot open the
// pair or fails with anything other than a bad or incomplete sequence.
bool IconvConvert(const char* to, const char* from, const char* in,
                  size_t in_len, std::string* out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out->clear();
  std::string buf(in_len * 4 + 16, '\0');
  char* inp = const_cast<char*>(in);
  size_t in_left = in_len;
  char* outp = buf.data();
  size_t out_left = buf.size();
  bool ok = true;
  while (in_left > 0) {
    size_t r = iconv(cd, &inp, &in_left, &outp, &out_left);
    if (r == static_cast<size_t>(-1)) {
      // An invalid or truncated sequence costs one input byte and, if room remains, writes one
      // '?', then conversion resumes after it.
      if (errno == EILSEQ || errno == EINVAL) {
        // Skip the offending byte, emit a replacement.
        ++inp;
        --in_left;
        if (out_left >= 1) {
          *outp++ = '?';
          --out_left;
        }
        continue;
      }
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  if (!ok) return false;
  // outp has advanced past the last written byte, so its distance from the buffer start is the
  // output length.
  out->assign(buf.data(), outp - buf.data());
  return true;
}

}  // namespace

// Decodes by the lead byte's high bits; an unknown lead, a sequence cut short by the end of s, or
// a bad continuation byte each give one U+FFFD and advance a single byte, so the following bytes
// are decoded again on their own.
std::vector<uint32_t> Utf8ToCodePoints(std::string_view s, bool* malformed) {
  std::vector<uint32_t> cps;
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    int len = c < 0x80         ? 1
              : (c >> 5) == 6  ? 2
              : (c >> 4) == 14 ? 3
              : (c >> 3) == 30 ? 4
                               : 0;
    if (len == 0 || i + len > s.size()) {
      if (malformed != nullptr) *malformed = true;
      cps.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte: the mask is 0x1F for len 2, 0x0F for len 3 and 0x07
    // for len 4.
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      uint8_t cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      // For example 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      if (malformed != nullptr) *malformed = true;
      cps.push_back(0xFFFD);
      ++i;
      continue;
    }
    cps.push_back(cp);
    i += len;
  }
  return cps;
}

std::string Ucs2ToUtf8(Bytes bytes) {
  std::string out;
  out.reserve(bytes.size());
  // n rounds down, so an odd last byte is never read.
  size_t n = bytes.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = LoadU16Le(bytes.data() + 2 * i);
    // A high surrogate followed by a low one combines; for example 0xD83D, 0xDE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      uint32_t lo = LoadU16Le(bytes.data() + 2 * (i + 1));
      if (lo >= 0xDC00 && lo < 0xE000) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate not consumed as part of a pair becomes U+FFFD.
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    AppendUtf8(out, u);
  }
  return out;
}

std::vector<uint8_t> Utf8ToUcs2(std::string_view utf8) {
  std::vector<uint8_t> out;
  for (uint32_t cp : Utf8ToCodePoints(utf8)) {
    auto put = [&out](uint32_t u) {
      out.push_back(static_cast<uint8_t>(u));
      out.push_back(static_cast<uint8_t>(u >> 8));
    };
    // Code points from 0x10000 up become a surrogate pair; others are one unit, low byte first.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

// Decoding starts in one-byte mode after the marker; each 0x00 switches between one-byte
// characters, widened with a zero high byte, and two-byte units, and is not output itself. The
// result goes through Ucs2ToUtf8, so surrogates pair as in plain text.
std::string DecodeJet4Text(Bytes bytes) {
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xFE) {
    return Ucs2ToUtf8(bytes);
  }
  std::vector<uint8_t> ucs2;
  ucs2.reserve(bytes.size() * 2);
  bool compressed = true;
  size_t i = 2;
  while (i < bytes.size()) {
    if (bytes[i] == 0x00) {
      compressed = !compressed;
      ++i;
      continue;
    }
    if (compressed) {
      ucs2.push_back(bytes[i]);
      ucs2.push_back(0);
      ++i;
    } else {
      // A lone byte left at the end in two-byte mode is dropped.
      if (i + 1 >= bytes.size()) break;
      ucs2.push_back(bytes[i]);
      ucs2.push_back(bytes[i + 1]);
      i += 2;
    }
  }
  return Ucs2ToUtf8(ucs2);
}

// Other code pages are named "CP" plus the number for iconv; if iconv cannot open or finish the
// conversion, the bytes are read as Windows-1252.
std::string CodePageToUtf8(Bytes bytes, uint16_t code_page) {
  if (code_page == 0 || code_page == 1252) return Cp1252ToUtf8(bytes);
  std::string out;
  std::string from = "CP" + std::to_string(code_page);
  if (IconvConvert("UTF-8", from.c_str(),
                   reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                   &out)) {
    return out;
  }
  return Cp1252ToUtf8(bytes);
}

std::vector<uint8_t> Utf8ToCodePage(std::string_view utf8, uint16_t code_page) {
  std::vector<uint8_t> out;
  if (code_page == 0 || code_page == 1252) {
    for (uint32_t cp : Utf8ToCodePoints(utf8)) {
      // These ranges map to the same byte value in both directions.
      if (cp < 0x80 || (cp >= 0xA0 && cp < 0x100)) {
        out.push_back(static_cast<uint8_t>(cp));
        continue;
      }
      uint8_t mapped = '?';
      // Scans the table for cp; a match gives 0x80 plus its index.
      for (size_t k = 0; k < kCp1252High.size(); ++k) {
        if (kCp1252High[k] == cp) mapped = static_cast<uint8_t>(0x80 + k);
      }
      // Undefined positions were read as the C1 control of the same value.
      if (cp >= 0x80 && cp < 0xA0 && kCp1252High[cp - 0x80] == 0) {
        mapped = static_cast<uint8_t>(cp);
      }
      out.push_back(mapped);
    }
    return out;
  }
  std::string converted;
  std::string to = "CP" + std::to_string(code_page);
  if (IconvConvert(to.c_str(), "UTF-8", utf8.data(), utf8.size(), &converted)) {
    out.assign(converted.begin(), converted.end());
    return out;
  }
  // Falls back to the built-in Windows-1252 path when iconv fails.
  return Utf8ToCodePage(utf8, 1252);
}

}  // namespace hvq::jet

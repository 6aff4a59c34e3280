// Byte strings compared as unsigned bytes, a proper prefix first (the order
// of std::string and memcmp). Inline for the short strings that sort keys
// and index entries are: eight bytes at a time read as big-endian numbers,
// then byte by byte, with no library call.
#ifndef HVQ_PLATFORM_BYTE_COMPARE_H_
#define HVQ_PLATFORM_BYTE_COMPARE_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace hvq {

// Eight and four bytes read as one big-endian number.
inline uint64_t LoadBigEndian64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) {
    v = __builtin_bswap64(v);
  }
  return v;
}
inline uint32_t LoadBigEndian32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) {
    v = __builtin_bswap32(v);
  }
  return v;
}

// Negative, zero or positive as `a` sorts before, with or after `b`.
inline int CompareBytes(const void* a, size_t a_size, const void* b,
                        size_t b_size) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  const size_t n = a_size < b_size ? a_size : b_size;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t u, v;
    std::memcpy(&u, x + i, 8);
    std::memcpy(&v, y + i, 8);
    if (u != v) {
      if constexpr (std::endian::native == std::endian::little) {
        u = __builtin_bswap64(u);
        v = __builtin_bswap64(v);
      }
      return u < v ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return a_size < b_size ? -1 : a_size > b_size ? 1 : 0;
}

inline int CompareBytes(std::string_view a, std::string_view b) {
  return CompareBytes(a.data(), a.size(), b.data(), b.size());
}

}  // namespace hvq

#endif  // HVQ_PLATFORM_BYTE_COMPARE_H_

// Copies of a few bytes (sort records, index entries) without a library
// call: up to 16 bytes move as two overlapping words, longer runs go to
// memcpy. Only the `n` bytes at each end are read and written.
#ifndef HVQ_PLATFORM_SHORT_COPY_H_
#define HVQ_PLATFORM_SHORT_COPY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hvq {

inline void CopyShort(void* to, const void* from, size_t n) {
  uint8_t* d = static_cast<uint8_t*>(to);
  const uint8_t* s = static_cast<const uint8_t*>(from);
  if (n >= 8 && n <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, s, 8);
    std::memcpy(&tail, s + n - 8, 8);
    std::memcpy(d, &head, 8);
    std::memcpy(d + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t head, tail;
    std::memcpy(&head, s, 4);
    std::memcpy(&tail, s + n - 4, 4);
    std::memcpy(d, &head, 4);
    std::memcpy(d + n - 4, &tail, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    std::memcpy(d, s, n);
  }
}

}  // namespace hvq

#endif  // HVQ_PLATFORM_SHORT_COPY_H_

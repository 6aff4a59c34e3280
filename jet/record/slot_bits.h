// One bit per row slot: (page, row) pairs, as a table scan or an index
// entry names a row. Row numbers are one byte wide, so a page has at most
// 256 slots; a file of n pages needs n * 32 bytes.
#ifndef HVQ_JET_RECORD_SLOT_BITS_H_
#define HVQ_JET_RECORD_SLOT_BITS_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/status.h"

namespace hvq::jet {

// One bit per (page, row) slot for pages [0, span). Slots past the span
// read as clear. The span grows as bits are set, never past `max_pages`
// unless a set page demands it.
class SlotBits {
 public:
  // Row numbers are one byte wide, so a page has at most this many slots.
  static constexpr size_t kSlotsPerPage =
      size_t{std::numeric_limits<uint8_t>::max()} + 1;

  explicit SlotBits(size_t max_pages) : max_pages_(max_pages) {}

  void Resize(size_t pages) {
    words_.assign(pages * kSlotsPerPage / kWordBits, 0);
  }
  size_t pages() const { return words_.size() * kWordBits / kSlotsPerPage; }

  // Grows the span to cover `page`.
  void Set(uint32_t page, uint8_t row) {
    const size_t slot = Slot(page, row);
    if (slot / kWordBits >= words_.size()) {
      const size_t span =
          std::max<size_t>(size_t{page} + 1, std::min(pages() * 2, max_pages_));
      words_.resize(span * kSlotsPerPage / kWordBits, 0);
    }
    words_[slot / kWordBits] |= uint64_t{1} << (slot % kWordBits);
  }
  bool Has(uint32_t page, uint8_t row) const {
    const size_t slot = Slot(page, row);
    return slot / kWordBits < words_.size() &&
           (words_[slot / kWordBits] >> (slot % kWordBits)) & 1;
  }
  // Sets the bit; returns whether it was already set. `page` must be
  // within the span.
  bool TestAndSet(uint32_t page, uint8_t row) {
    const size_t slot = Slot(page, row);
    uint64_t& word = words_[slot / kWordBits];
    const uint64_t bit = uint64_t{1} << (slot % kWordBits);
    const bool was = (word & bit) != 0;
    word |= bit;
    return was;
  }
  void ClearAll() { std::fill(words_.begin(), words_.end(), 0); }

  // Calls `visit(page, row)` for every slot set here and clear in `other`
  // (same span), in ascending slot order; stops at the first error.
  template <typename Visit>
  Status ForEachNotIn(const SlotBits& other, Visit visit) const {
    for (size_t w = 0; w < words_.size(); ++w) {
      HVQ_RETURN_IF_ERROR(VisitWord(w, words_[w] & ~other.words_[w], visit));
    }
    return Status::Ok();
  }

  // Calls `visit(page, row)` for every set slot numbered in [from, to)
  // (slot = page * kSlotsPerPage + row), in ascending order; stops at the
  // first error.
  template <typename Visit>
  Status ForEachIn(size_t from, size_t to, Visit visit) const {
    to = std::min(to, words_.size() * kWordBits);
    for (size_t w = from / kWordBits; w * kWordBits < to; ++w) {
      uint64_t bits = words_[w];
      if (w == from / kWordBits) bits &= ~uint64_t{0} << (from % kWordBits);
      if ((w + 1) * kWordBits > to) {
        bits &= ~(~uint64_t{0} << (to % kWordBits));
      }
      HVQ_RETURN_IF_ERROR(VisitWord(w, bits, visit));
    }
    return Status::Ok();
  }

 private:
  static constexpr size_t kWordBits = 64;

  // Calls `visit(page, row)` for each slot set in `bits`, word `w`'s.
  template <typename Visit>
  static Status VisitWord(size_t w, uint64_t bits, Visit& visit) {
    while (bits != 0) {
      const size_t slot = w * kWordBits + std::countr_zero(bits);
      bits &= bits - 1;
      HVQ_RETURN_IF_ERROR(visit(static_cast<uint32_t>(slot / kSlotsPerPage),
                                static_cast<uint8_t>(slot % kSlotsPerPage)));
    }
    return Status::Ok();
  }

  static size_t Slot(uint32_t page, uint8_t row) {
    return size_t{page} * kSlotsPerPage + row;
  }

  size_t max_pages_;
  std::vector<uint64_t> words_;
};

}  // namespace hvq::jet

#endif  // HVQ_JET_RECORD_SLOT_BITS_H_

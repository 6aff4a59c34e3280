// How the writers of a fresh file get page numbers and put pages out.
//
// Every writer (data pages, long values, usage maps, index trees, table
// definitions) takes the number of each page it opens from a
// PageAllocator and writes each finished page through a PageSink.
// PageNumbers is the allocator behind them: numbers in increasing order
// from a first page, never at or past kPageNumberLimit, the first page
// number a row or index entry cannot name (3 bytes).
#ifndef HVQ_JET_PAGE_PAGE_ALLOCATOR_H_
#define HVQ_JET_PAGE_PAGE_ALLOCATOR_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

#include "jet/page/byte_order.h"
#include "platform/status.h"

namespace hvq::jet {

using PageAllocator = std::function<Result<uint32_t>()>;
using PageSink = std::function<Status(uint32_t page, Bytes bytes)>;

inline constexpr uint32_t kPageNumberLimit = 0xFFFFFF;

class PageNumbers {
 public:
  // Hands out `first`, `first` + 1, ...; `when_full` once the limit is
  // reached.
  PageNumbers(uint32_t first, Status when_full)
      : next_(first), when_full_(std::move(when_full)) {}

  Result<uint32_t> Next() {
    if (next_ >= kPageNumberLimit) return when_full_;
    return next_++;
  }
  // One past the last page handed out: the file's length in pages.
  uint32_t end() const { return next_; }
  // Takes back the pages from `end` on (an attempt given up); `end` is a
  // value end() had.
  void Rewind(uint32_t end) { next_ = std::min(next_, end); }
  // Next() as a PageAllocator (valid while this object lives).
  PageAllocator Allocator() {
    return [this]() { return Next(); };
  }

 private:
  uint32_t next_;
  Status when_full_;
};

}  // namespace hvq::jet

#endif  // HVQ_JET_PAGE_PAGE_ALLOCATOR_H_

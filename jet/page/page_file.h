// Page access to a database file.
//
// A PageFile opens a file read-only (or wraps bytes in memory), learns the
// format and database key from page 0, and hands out whole pages. Pages of
// RC4-encrypted databases (database key != 0) are decrypted transparently
// with key = database key XOR page number (4 bytes LE); page 0 is never
// page-encrypted. The file is streamed: only a small LRU cache of pages is
// kept in memory. A page past the end of the file is a Corruption error
// naming the page. A trailing partial page does not count as a page.
//
// Reads from a file go out in extents when they run forward: a page read
// right after its predecessor is read with the pages after it, up to
// kReadAheadBytes (raw, as stored), in one call, each page straight into
// a page buffer of its own; the next pages are then handed out without
// another read or copy. Once kPrefetchFromBytes have been read so, a worker
// thread of the file's own reads the next kPrefetchBytes while the caller
// uses the pages before them, so the kernel's copy of the bytes leaves the
// caller's thread; a read the worker fails is dropped and made again by the
// caller, which meets the error where it would have. Page buffers nobody
// holds any more (left the cache, read ahead but not asked for) are used
// again. Memory: the pages read ahead (kPrefetchBytes in use and as many in
// flight), the cache (64 pages by default) and up to kSpareBytes of spare
// page buffers.
//
// Not thread-safe; one PageFile per thread.
#ifndef HVQ_JET_PAGE_PAGE_FILE_H_
#define HVQ_JET_PAGE_PAGE_FILE_H_

#include <sys/uio.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "jet/page/byte_order.h"
#include "jet/page/format.h"
#include "jet/page/header.h"
#include "platform/job_thread.h"
#include "platform/status.h"

namespace hvq::jet {

// An immutable page, shared with the cache.
using PageRef = std::shared_ptr<const std::vector<uint8_t>>;

class PageFile {
 public:
  static constexpr size_t kDefaultCachePages = 64;
  static constexpr size_t kReadAheadBytes = 256 * 1024;
  static constexpr uint64_t kPrefetchFromBytes = uint64_t{4} << 20;
  static constexpr size_t kPrefetchBytes = 1u << 20;
  static constexpr size_t kSpareBytes = kReadAheadBytes + 2 * kPrefetchBytes;

  // Opens `path` read-only and parses its header.
  static Result<std::unique_ptr<PageFile>> Open(
      const std::string& path, size_t cache_pages = kDefaultCachePages);
  // Wraps an in-memory image (tests, fuzzing).
  static Result<std::unique_ptr<PageFile>> FromBytes(
      std::vector<uint8_t> bytes, size_t cache_pages = kDefaultCachePages);

  ~PageFile();
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;

  const Format& format() const { return *header_.format; }
  const Header& header() const { return header_; }
  uint32_t page_size() const { return header_.format->page_size; }
  uint32_t page_count() const { return page_count_; }
  uint64_t file_size() const { return file_size_; }

  // Copies page `page` (decrypted) into `out`, which must be page_size()
  // bytes long.
  Status ReadPage(uint32_t page, MutableBytes out);
  // Returns page `page` (decrypted) through the cache.
  Result<PageRef> GetPage(uint32_t page);
  // Page 0 exactly as stored (masked header region included).
  Result<std::vector<uint8_t>> ReadRawHeaderPage();
  // Read calls made on the file so far (figures and tests).
  uint64_t read_calls() const { return read_calls_; }
  // So far: pages taken from the file (ReadPage, and GetPage past the
  // cache), GetPage calls the cache answered, and bytes read from the file
  // (read-ahead included). Figures and tests.
  uint64_t pages_read() const { return pages_read_; }
  uint64_t cache_hits() const { return cache_hits_; }
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  using Buffer = std::shared_ptr<std::vector<uint8_t>>;

  PageFile();
  Status Init(size_t cache_pages);
  Status ReadRaw(uint64_t offset, MutableBytes out);
  // Reads `out.size()` pages' worth from `offset` into `out` and the pages
  // read ahead (ahead_[0..]) in one call where the file allows.
  Status ReadExtent(uint64_t offset, MutableBytes out);
  Status ReadVectors(iovec* iov, size_t count, uint64_t offset, size_t total);
  // Installs the extent the worker read from `page` on as the pages read
  // ahead (when it has one from there) and asks for the next.
  void AdoptPrefetch(uint32_t page);
  // Asks the worker for the pages from `first` on (started once forward
  // reads pass kPrefetchFromBytes).
  void Prefetch(uint32_t first);
  // Waits for the worker's read; its pages (the caller's again) and status.
  Status TakePrefetch(std::vector<Buffer>* pages);
  Status ReadAheadOnWorker();
  // Copies page `page` as stored, reading ahead when the reads run
  // forward.
  Status ReadStored(uint32_t page, MutableBytes out);
  // The page read ahead as `page` (null when there is none); Take gives it
  // up to the caller.
  const Buffer* Ahead(uint32_t page) const;
  Buffer TakeAhead(uint32_t page);
  // Gives the pages read ahead back to the spares.
  void DropAhead();
  // A page buffer: a spare one, else a new one.
  Buffer NewBuffer();
  // Keeps `b` as a spare when nobody else holds it and there is room.
  void Spare(PageRef b);
  void Decrypt(uint32_t page, MutableBytes bytes) const;

  int fd_ = -1;
  std::vector<uint8_t> memory_;
  bool in_memory_ = false;
  uint64_t file_size_ = 0;
  uint32_t page_count_ = 0;
  Header header_;
  size_t cache_capacity_ = kDefaultCachePages;
  std::list<uint32_t> lru_;  // most recent first
  struct CacheEntry {
    PageRef page;
    std::list<uint32_t>::iterator pos;
  };
  std::unordered_map<uint32_t, CacheEntry> cache_;
  // Read-ahead: ahead_[i] is page ahead_first_ + i as stored (null once
  // taken); last_read_ is the page read before, to see a forward run.
  std::vector<Buffer> ahead_;
  uint32_t ahead_first_ = 0;
  uint32_t last_read_ = 0;
  std::vector<Buffer> spares_;  // page buffers nobody holds
  // The worker reading ahead and its request: prefetch_pages_ (from page
  // prefetch_first_ on) and prefetch_calls_ are the worker's while
  // prefetch_pending_, until TakePrefetch.
  JobThread reader_{"reading ahead"};
  bool prefetch_pending_ = false;
  uint32_t prefetch_first_ = 0;
  std::vector<Buffer> prefetch_pages_;
  uint64_t prefetch_calls_ = 0;
  bool no_prefetch_ = false;  // no worker could be had
  uint64_t forward_bytes_ = 0;
  uint64_t read_calls_ = 0;
  uint64_t pages_read_ = 0;
  uint64_t cache_hits_ = 0;
  uint64_t bytes_read_ = 0;
};

}  // namespace hvq::jet

#endif  // HVQ_JET_PAGE_PAGE_FILE_H_

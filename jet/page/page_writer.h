// Output file of database pages.
//
// A PageWriter owns a file descriptor opened for writing and stores whole
// pages at page_number * page_size. When a database key is set, every page
// except page 0 is RC4-encrypted on its way out with key = database key XOR
// page number (4 bytes little-endian), mirroring PageFile's decryption.
// Pages may be written in any order and rewritten; ReadPage returns the
// plain (decrypted) bytes of a page already written, so builders can patch
// pages (for example to mark rows deleted). The file length is always a
// whole number of pages: a gap left by an unwritten page is zero-filled
// when Finish() runs.
//
// Writes go out in extents: pages falling in a window of kExtentBytes are
// gathered in memory, already encrypted, and each run of consecutive pages
// among them is written with one call when a page outside the window
// arrives (the next window starts about a quarter of its length before
// that page, on a kDirectAlign boundary) or at Finish(). ReadPage sees the
// gathered pages. A writer destroyed without Finish() writes what it
// gathered, ignoring errors. Every kWritebackBytes written through the page
// cache, the kernel is asked to start writing the new bytes to disk (a
// hint, its failure ignored), so the disk works while the next pages are
// made and Finish()'s fsync has little left to wait for.
//
// Windows past the first kThreadFromBytes are written on a thread of the
// writer's own (one window in flight while the next fills; here, where no
// thread can be had). The thread writes the kDirectAlign-aligned part of
// each run with O_DIRECT (set on the descriptor while it writes): the bytes
// go from the window to the disk with no copy into the page cache, a large
// copy neither costs memory the system may have to find nor evicts what
// others cached. Where the file system refuses direct writes, they go
// through the page cache from then on; the descriptor is always given
// back without O_DIRECT (ReadPage, Forget, Finish, the destructor). A
// failed write is returned by the next call that waits for the thread
// (Flush, ReadPage of a page outside the window, Forget, Finish).
// Not thread-safe for its callers. Reusable by any writer of fresh
// databases (builder, compactor).
#ifndef HVQ_JET_PAGE_PAGE_WRITER_H_
#define HVQ_JET_PAGE_PAGE_WRITER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jet/page/byte_order.h"
#include "jet/page/format.h"
#include "platform/job_thread.h"
#include "platform/status.h"

namespace hvq::jet {

class PageWriter {
 public:
  static constexpr size_t kExtentBytes = 4u << 20;
  // Offset, length and memory alignment of a direct write (covers disks of
  // 512-byte and 4 KiB sectors).
  static constexpr size_t kDirectAlign = 4096;
  static constexpr uint64_t kWritebackBytes = uint64_t{8} << 20;
  // The writing thread starts once this much is written (smaller files are
  // written on the caller's thread).
  static constexpr uint64_t kThreadFromBytes = uint64_t{4} << 20;

  // Creates (truncates) `path`. The writer owns and closes the descriptor.
  static Result<std::unique_ptr<PageWriter>> Create(const std::string& path,
                                                    const Format& format,
                                                    uint32_t database_key);
  // Writes through `fd`, an empty file opened for writing (and reading, for
  // ReadPage) that the caller owns and closes.
  static Result<std::unique_ptr<PageWriter>> ForFd(int fd, const Format& format,
                                                   uint32_t database_key);
  ~PageWriter();
  PageWriter(const PageWriter&) = delete;
  PageWriter& operator=(const PageWriter&) = delete;

  const Format& format() const { return *format_; }
  uint32_t page_size() const { return format_->page_size; }
  uint32_t database_key() const { return database_key_; }
  // Highest page written + 1.
  uint32_t page_count() const { return page_count_; }

  // Stores `page` (exactly page_size bytes, plain) as page `page_number`.
  Status WritePage(uint32_t page_number, Bytes page);
  // Reads back a page already written, decrypted.
  Status ReadPage(uint32_t page_number, MutableBytes out);
  // Forgets every page from `first_page` on (the file ends before it, as if
  // they had never been written).
  Status Forget(uint32_t first_page);
  // Pads the file to page_count() pages and fsyncs it.
  Status Finish();

 private:
  PageWriter(int fd, bool owns_fd, const Format& format, uint32_t key)
      : fd_(fd), owns_fd_(owns_fd), format_(&format), database_key_(key) {}

  // Memory on a kDirectAlign boundary, as direct writes need, left
  // uninitialised: only the pages written to are ever touched.
  struct AlignedDelete {
    void operator()(uint8_t* p) const {
      ::operator delete[](p, std::align_val_t{kDirectAlign});
    }
  };
  using AlignedBytes = std::unique_ptr<uint8_t[], AlignedDelete>;

  // Pages gathered for one window of the file: page first + k, as it goes
  // to disk, sits at bytes[k * page_size] when present[k]. `first` is a
  // multiple of kDirectAlign / page_size, so bytes and file offsets share
  // their alignment.
  struct Window {
    uint32_t first = 0;
    AlignedBytes bytes;  // present.size() pages
    std::vector<bool> present;
    void Allocate(size_t pages, size_t page_size);
  };

  Status Flush();
  Status FlushLast();
  // `direct`: the aligned part of each run may bypass the page cache.
  Status WriteWindow(Window& w, bool direct);
  // Writes a run: its kDirectAlign-aligned middle with O_DIRECT when
  // `direct` (and allowed), the rest through the page cache.
  Status WriteRun(uint64_t offset, const uint8_t* data, size_t n,
                  uint32_t first_page, bool direct);
  // Sets or clears O_DIRECT on the descriptor; false when it cannot be set.
  bool SetDirect(bool on);
  // Waits until no window is in flight; the first failure of the thread.
  Status WaitIdle();
  // Reads a page from the file (not from the extent), as stored.
  Status ReadBack(uint32_t page_number, MutableBytes out);
  int WriteBytes(uint64_t offset, const uint8_t* data, size_t n, size_t* done);
  Status WriteAt(uint64_t offset, const uint8_t* data, size_t n,
                 uint32_t first_page);
  // Starts the writeback of what was written past writeback_from_ once it
  // reaches kWritebackBytes.
  void StartWriteback();

  int fd_ = -1;
  bool owns_fd_ = false;
  // O_DIRECT is set on fd_ (only ever by the thread, while it writes; cleared
  // by the caller's thread while idle); the file system refused it.
  bool fd_direct_ = false;
  bool direct_refused_ = false;
  const Format* format_;
  uint32_t database_key_ = 0;
  uint32_t page_count_ = 0;
  Window window_;     // being filled
  Window in_flight_;  // the thread's while it writes
  // Declared after the windows: it stops (waiting for its write) first.
  JobThread writer_{"writing pages"};
  bool no_thread_ = false;
  Status thread_status_;  // its first failure
  // Writeback: bytes from writeback_from_ to written_end_ are not yet
  // handed to the disk (the thread's while it writes).
  uint64_t writeback_from_ = 0;
  uint64_t written_end_ = 0;
};

}  // namespace hvq::jet

#endif  // HVQ_JET_PAGE_PAGE_WRITER_H_

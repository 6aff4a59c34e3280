// Page output with optional RC4 page encryption. See page_writer.h.
#include "jet/page/page_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "jet/page/rc4.h"
#include "platform/positioned_io.h"

namespace hvq::jet {
namespace {

// The first page of a window holding `page`: at or below it, on a
// kDirectAlign boundary of the file.
uint32_t WindowStart(uint32_t page, uint32_t page_size) {
  const uint32_t step =
      std::max<uint32_t>(PageWriter::kDirectAlign / page_size, 1);
  return page / step * step;
}

}  // namespace

Result<std::unique_ptr<PageWriter>> PageWriter::Create(const std::string& path,
                                                       const Format& format,
                                                       uint32_t database_key) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Status::FromErrno("cannot create " + path, errno);
  return std::unique_ptr<PageWriter>(
      new PageWriter(fd, /*owns_fd=*/true, format, database_key));
}

Result<std::unique_ptr<PageWriter>> PageWriter::ForFd(int fd,
                                                      const Format& format,
                                                      uint32_t database_key) {
  if (fd < 0) return Status::InvalidArgument("invalid output descriptor");
  return std::unique_ptr<PageWriter>(
      new PageWriter(fd, /*owns_fd=*/false, format, database_key));
}

PageWriter::~PageWriter() {
  (void)FlushLast();
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

// PwriteAll, keeping the end of what was written.
int PageWriter::WriteBytes(uint64_t offset, const uint8_t* data, size_t n,
                           size_t* done) {
  const int err = PwriteAll(fd_, data, n, offset, done);
  if (err == 0) written_end_ = std::max(written_end_, offset + n);
  return err;
}

Status PageWriter::WriteAt(uint64_t offset, const uint8_t* data, size_t n,
                           uint32_t first_page) {
  size_t done = 0;
  const int err = WriteBytes(offset, data, n, &done);
  if (err == 0) return Status::Ok();
  const uint32_t page = first_page + static_cast<uint32_t>(done / page_size());
  return Status::FromErrno("cannot write page " + std::to_string(page), err);
}

void PageWriter::StartWriteback() {
  if (written_end_ < writeback_from_ + kWritebackBytes) return;
  (void)::sync_file_range(fd_, static_cast<off_t>(writeback_from_),
                          static_cast<off_t>(written_end_ - writeback_from_),
                          SYNC_FILE_RANGE_WRITE);
  writeback_from_ = written_end_;
}

void PageWriter::Window::Allocate(size_t pages, size_t page_size) {
  bytes.reset(new (std::align_val_t{kDirectAlign}) uint8_t[pages * page_size]);
  present.assign(pages, false);
}

bool PageWriter::SetDirect(bool on) {
  if (on == fd_direct_) return true;
  if (on && direct_refused_) return false;
  const int flags = ::fcntl(fd_, F_GETFL);
  const int want = on ? (flags | O_DIRECT) : (flags & ~O_DIRECT);
  if (flags == -1 || ::fcntl(fd_, F_SETFL, want) != 0) {
    if (on) direct_refused_ = true;
    return false;
  }
  fd_direct_ = on;
  return true;
}

Status PageWriter::WriteRun(uint64_t offset, const uint8_t* data, size_t n,
                            uint32_t first_page, bool direct) {
  const uint32_t ps = page_size();
  size_t head = (kDirectAlign - offset % kDirectAlign) % kDirectAlign;
  head = std::min(head, n);
  const size_t middle = (n - head) / kDirectAlign * kDirectAlign;
  size_t done = 0;
  if (direct && middle != 0 && SetDirect(true)) {
    const int err = WriteBytes(offset + head, data + head, middle, &done);
    if (err != 0 && err != EINVAL) {
      const uint32_t page =
          first_page + static_cast<uint32_t>((head + done) / ps);
      return Status::FromErrno("cannot write page " + std::to_string(page),
                               err);
    }
    // EINVAL: the file system takes no direct writes (or not these); the
    // page cache from now on.
    if (err == EINVAL) direct_refused_ = true;
  } else {
    head = n;  // all of it through the page cache
  }
  const size_t from = head + done;
  if (head == 0 && from == n) return Status::Ok();
  SetDirect(false);
  if (head != 0) HVQ_RETURN_IF_ERROR(WriteAt(offset, data, head, first_page));
  if (from == n) return Status::Ok();
  return WriteAt(offset + from, data + from, n - from,
                 first_page + static_cast<uint32_t>(from / ps));
}

Status PageWriter::WriteWindow(Window& w, bool direct) {
  const uint32_t ps = page_size();
  Status st;
  size_t k = 0;
  while (k < w.present.size() && st.ok()) {
    if (!w.present[k]) {
      ++k;
      continue;
    }
    size_t end = k;
    while (end < w.present.size() && w.present[end]) w.present[end++] = false;
    st = WriteRun((uint64_t{w.first} + k) * ps, w.bytes.get() + k * ps,
                  (end - k) * ps, w.first + static_cast<uint32_t>(k), direct);
    k = end;
  }
  std::fill(w.present.begin(), w.present.end(), false);
  if (st.ok()) StartWriteback();
  return st;
}

// Hands the window to the writing thread (started on the first call; where
// none can be had, the window is written here) and takes the buffers of
// the window it wrote before.
Status PageWriter::Flush() {
  if (std::none_of(window_.present.begin(), window_.present.end(),
                   [](bool p) { return p; })) {
    return Status::Ok();
  }
  HVQ_RETURN_IF_ERROR(WaitIdle());
  if (!writer_.started() && written_end_ < kThreadFromBytes) {
    // A small file is written here: a thread would cost more than it saves.
    return WriteWindow(window_, /*direct=*/false);
  }
  if (!writer_.started() && !no_thread_ && !writer_.Start()) no_thread_ = true;
  if (no_thread_) return WriteWindow(window_, /*direct=*/false);
  std::swap(window_, in_flight_);
  if (window_.present.size() != in_flight_.present.size()) {
    window_.Allocate(in_flight_.present.size(), page_size());
  }
  writer_.Post([this] { return WriteWindow(in_flight_, /*direct=*/true); });
  return Status::Ok();
}

// The last window: written here when no thread was needed before it (a
// small file), else queued; then everything is on disk.
Status PageWriter::FlushLast() {
  if (!writer_.started()) return WriteWindow(window_, /*direct=*/false);
  Status st = Flush();
  if (st.ok()) st = WaitIdle();
  SetDirect(false);
  return st;
}

// The first failure of the thread stays: every later wait returns it.
Status PageWriter::WaitIdle() {
  const Status st = writer_.Wait();
  if (!st.ok() && thread_status_.ok()) thread_status_ = st;
  return thread_status_;
}

Status PageWriter::WritePage(uint32_t page_number, Bytes page) {
  const uint32_t ps = page_size();
  if (page.size() != ps) {
    return Status::InvalidArgument("page " + std::to_string(page_number) +
                                   " has " + std::to_string(page.size()) +
                                   " bytes, expected " + std::to_string(ps));
  }
  if (window_.present.empty()) {
    const size_t pages = std::max<size_t>(kExtentBytes / ps, 1);
    window_.Allocate(pages, ps);
    window_.first = WindowStart(page_number, ps);
  }
  const uint32_t span = static_cast<uint32_t>(window_.present.size());
  if (page_number < window_.first || page_number - window_.first >= span) {
    HVQ_RETURN_IF_ERROR(Flush());
    // Pages written a little late (a data page filled while the pages
    // after it are stored) still fall inside the next extent.
    const uint32_t behind = span / 4;
    window_.first =
        WindowStart(page_number >= behind ? page_number - behind : 0, ps);
  }
  const size_t k = page_number - window_.first;
  uint8_t* slot = window_.bytes.get() + k * ps;
  std::memcpy(slot, page.data(), ps);
  if (database_key_ != 0 && page_number != 0) {
    Rc4Apply(PageKey(database_key_, page_number), MutableBytes(slot, ps));
  }
  window_.present[k] = true;
  if (page_number >= page_count_) page_count_ = page_number + 1;
  return Status::Ok();
}

Status PageWriter::ReadPage(uint32_t page_number, MutableBytes out) {
  const uint32_t ps = page_size();
  if (out.size() != ps) return Status::InvalidArgument("bad page buffer size");
  if (page_number >= page_count_) {
    return Status::InvalidArgument("page " + std::to_string(page_number) +
                                   " has not been written");
  }
  const size_t k = page_number - window_.first;
  if (page_number >= window_.first && k < window_.present.size() &&
      window_.present[k]) {
    std::memcpy(out.data(), window_.bytes.get() + k * ps, ps);
  } else {
    // A page of the window in flight is on disk once it is written.
    HVQ_RETURN_IF_ERROR(WaitIdle());
    HVQ_RETURN_IF_ERROR(ReadBack(page_number, out));
  }
  if (database_key_ != 0 && page_number != 0) {
    Rc4Apply(PageKey(database_key_, page_number), out);
  }
  return Status::Ok();
}

Status PageWriter::ReadBack(uint32_t page_number, MutableBytes out) {
  SetDirect(false);  // the thread is idle
  size_t done = 0;
  const int err = PreadFull(fd_, out.data(), out.size(),
                            uint64_t{page_number} * page_size(), &done);
  if (err != 0) {
    return Status::FromErrno(
        "cannot read back page " + std::to_string(page_number), err);
  }
  // A gap not yet padded reads as zeros.
  std::memset(out.data() + done, 0, out.size() - done);
  return Status::Ok();
}

Status PageWriter::Forget(uint32_t first_page) {
  HVQ_RETURN_IF_ERROR(WaitIdle());
  for (size_t k = 0; k < window_.present.size(); ++k) {
    if (window_.first + k >= first_page) window_.present[k] = false;
  }
  if (page_count_ <= first_page) return Status::Ok();
  page_count_ = first_page;
  const uint64_t kept = uint64_t{first_page} * page_size();
  written_end_ = std::min(written_end_, kept);
  writeback_from_ = std::min(writeback_from_, kept);
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    return Status::FromErrno("cannot size output file", errno);
  }
  const off_t end = static_cast<off_t>(first_page) * page_size();
  if (st.st_size > end && ::ftruncate(fd_, end) != 0) {
    return Status::FromErrno("cannot size output file", errno);
  }
  return Status::Ok();
}

Status PageWriter::Finish() {
  HVQ_RETURN_IF_ERROR(FlushLast());
  const off_t size = static_cast<off_t>(page_count_) * page_size();
  if (::ftruncate(fd_, size) != 0) {
    return Status::FromErrno("cannot size output file", errno);
  }
  if (::fsync(fd_) != 0) return Status::FromErrno("cannot sync output", errno);
  return Status::Ok();
}

}  // namespace hvq::jet

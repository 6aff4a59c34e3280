// Page output with optional RC4 page encryption. See page_writer.h.
#include "jet/page/page_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "jet/page/rc4.h"

namespace hvq::jet {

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
  (void)Flush();
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

Status PageWriter::WriteAt(uint64_t offset, const uint8_t* data, size_t n,
                           uint32_t first_page) {
  size_t done = 0;
  while (done < n) {
    ssize_t w =
        ::pwrite(fd_, data + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      const uint32_t page =
          first_page + static_cast<uint32_t>(done / page_size());
      return Status::FromErrno("cannot write page " + std::to_string(page),
                               errno);
    }
    done += static_cast<size_t>(w);
  }
  written_end_ = std::max(written_end_, offset + n);
  return Status::Ok();
}

void PageWriter::StartWriteback() {
  if (written_end_ < writeback_from_ + kWritebackBytes) return;
  (void)::sync_file_range(fd_, static_cast<off_t>(writeback_from_),
                          static_cast<off_t>(written_end_ - writeback_from_),
                          SYNC_FILE_RANGE_WRITE);
  writeback_from_ = written_end_;
}

Status PageWriter::Flush() {
  const uint32_t ps = page_size();
  Status st;
  size_t k = 0;
  while (k < present_.size() && st.ok()) {
    if (!present_[k]) {
      ++k;
      continue;
    }
    size_t end = k;
    while (end < present_.size() && present_[end]) present_[end++] = false;
    st = WriteAt((uint64_t{extent_first_} + k) * ps, extent_.data() + k * ps,
                 (end - k) * ps, extent_first_ + static_cast<uint32_t>(k));
    k = end;
  }
  std::fill(present_.begin(), present_.end(), false);
  if (st.ok()) StartWriteback();
  return st;
}

Status PageWriter::WritePage(uint32_t page_number, Bytes page) {
  const uint32_t ps = page_size();
  if (page.size() != ps) {
    return Status::InvalidArgument("page " + std::to_string(page_number) +
                                   " has " + std::to_string(page.size()) +
                                   " bytes, expected " + std::to_string(ps));
  }
  if (present_.empty()) {
    const size_t pages = std::max<size_t>(kExtentBytes / ps, 1);
    present_.assign(pages, false);
    extent_.resize(pages * ps);
    extent_first_ = page_number;
  }
  const uint32_t span = static_cast<uint32_t>(present_.size());
  if (page_number < extent_first_ || page_number - extent_first_ >= span) {
    HVQ_RETURN_IF_ERROR(Flush());
    // Pages written a little late (a data page filled while the pages
    // after it are stored) still fall inside the next extent.
    const uint32_t behind = span / 4;
    extent_first_ = page_number >= behind ? page_number - behind : 0;
  }
  const size_t k = page_number - extent_first_;
  uint8_t* slot = extent_.data() + k * ps;
  std::memcpy(slot, page.data(), ps);
  if (database_key_ != 0 && page_number != 0) {
    Rc4Apply(PageKey(database_key_, page_number), MutableBytes(slot, ps));
  }
  present_[k] = true;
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
  const size_t k = page_number - extent_first_;
  if (page_number >= extent_first_ && k < present_.size() && present_[k]) {
    std::memcpy(out.data(), extent_.data() + k * ps, ps);
  } else {
    HVQ_RETURN_IF_ERROR(ReadBack(page_number, out));
  }
  if (database_key_ != 0 && page_number != 0) {
    Rc4Apply(PageKey(database_key_, page_number), out);
  }
  return Status::Ok();
}

Status PageWriter::ReadBack(uint32_t page_number, MutableBytes out) {
  const off_t offset = static_cast<off_t>(page_number) * page_size();
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                        offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno(
          "cannot read back page " + std::to_string(page_number), errno);
    }
    if (n == 0) {
      // A gap not yet padded reads as zeros.
      std::memset(out.data() + done, 0, out.size() - done);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return Status::Ok();
}

Status PageWriter::Forget(uint32_t first_page) {
  for (size_t k = 0; k < present_.size(); ++k) {
    if (extent_first_ + k >= first_page) present_[k] = false;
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
  HVQ_RETURN_IF_ERROR(Flush());
  const off_t size = static_cast<off_t>(page_count_) * page_size();
  if (::ftruncate(fd_, size) != 0) {
    return Status::FromErrno("cannot size output file", errno);
  }
  if (::fsync(fd_) != 0) return Status::FromErrno("cannot sync output", errno);
  return Status::Ok();
}

}  // namespace hvq::jet

// Page reading, decryption and the page cache.
#include "jet/page/page_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "jet/page/rc4.h"

namespace hvq::jet {

namespace {

// Reads `total` bytes at `offset` into the `count` buffers of `iov` in turn
// (the entries are advanced as they fill): a short read goes on where it
// stopped, the end of the file first is an IoError. `*calls` counts the
// read calls made.
Status ReadVectorsAt(int fd, iovec* iov, size_t count, uint64_t offset,
                     size_t total, uint64_t* calls) {
  size_t done = 0;
  size_t first = 0;  // the first iovec not filled yet
  while (done < total) {
    ++*calls;
    if (first >= count) return Status::Internal("read buffers too small");
    ssize_t n = ::preadv(fd, iov + first, static_cast<int>(count - first),
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno("read failed", errno);
    }
    if (n == 0) return Status::IoError("unexpected end of file");
    done += static_cast<size_t>(n);
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      iovec& v = iov[first];
      const size_t step = std::min(left, v.iov_len);
      v.iov_base = static_cast<uint8_t*>(v.iov_base) + step;
      v.iov_len -= step;
      left -= step;
      if (v.iov_len == 0) ++first;
    }
  }
  return Status::Ok();
}

}  // namespace

PageFile::PageFile() = default;

PageFile::~PageFile() {
  (void)reader_.Wait();  // its read uses fd_
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<PageFile>> PageFile::Open(const std::string& path,
                                                 size_t cache_pages) {
  std::unique_ptr<PageFile> f(new PageFile());
  f->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f->fd_ < 0) return Status::FromErrno("cannot open " + path, errno);
  struct stat st;
  if (::fstat(f->fd_, &st) != 0) {
    return Status::FromErrno("cannot stat " + path, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return Status::InvalidArgument(path + " is not a regular file");
  }
  f->file_size_ = static_cast<uint64_t>(st.st_size);
  HVQ_RETURN_IF_ERROR(f->Init(cache_pages));
  return f;
}

Result<std::unique_ptr<PageFile>> PageFile::FromBytes(
    std::vector<uint8_t> bytes, size_t cache_pages) {
  std::unique_ptr<PageFile> f(new PageFile());
  f->in_memory_ = true;
  f->memory_ = std::move(bytes);
  f->file_size_ = f->memory_.size();
  HVQ_RETURN_IF_ERROR(f->Init(cache_pages));
  return f;
}

Status PageFile::ReadRaw(uint64_t offset, MutableBytes out) {
  if (offset > file_size_ || out.size() > file_size_ - offset) {
    return Status::Corruption("read past end of file", 0, 0);
  }
  if (out.empty()) return Status::Ok();
  bytes_read_ += out.size();
  if (in_memory_) {
    std::memcpy(out.data(), memory_.data() + offset, out.size());
    return Status::Ok();
  }
  iovec one = {out.data(), out.size()};
  return ReadVectors(&one, 1, offset, out.size());
}

Status PageFile::ReadExtent(uint64_t offset, MutableBytes out) {
  const size_t ps = page_size();
  const size_t total = out.size() + ahead_.size() * ps;
  if (offset > file_size_ || total > file_size_ - offset) {
    return Status::Corruption("read past end of file", 0, 0);
  }
  bytes_read_ += total;
  std::vector<iovec> iov;
  iov.reserve(1 + ahead_.size());
  iov.push_back({out.data(), out.size()});
  for (const Buffer& b : ahead_) iov.push_back({b->data(), ps});
  return ReadVectors(iov.data(), iov.size(), offset, total);
}

Status PageFile::ReadVectors(iovec* iov, size_t count, uint64_t offset,
                             size_t total) {
  return ReadVectorsAt(fd_, iov, count, offset, total, &read_calls_);
}

Status PageFile::Init(size_t cache_pages) {
  cache_capacity_ = cache_pages == 0 ? 1 : cache_pages;
  // The header needs at most the Jet 4 masked region; read what is there.
  std::vector<uint8_t> head(
      std::min<uint64_t>(file_size_, FormatFor(JetVersion::kJet4).page_size));
  HVQ_RETURN_IF_ERROR(ReadRaw(0, head));
  HVQ_ASSIGN_OR_RETURN(header_, ParseHeader(head));
  page_count_ = static_cast<uint32_t>(
      std::min<uint64_t>(file_size_ / header_.format->page_size, 0xFFFFFFu));
  if (page_count_ < 3) {
    return Status::Corruption("file holds " + std::to_string(page_count_) +
                                  " whole pages; a database needs at least 3",
                              page_count_, 0);
  }
  return Status::Ok();
}

Status PageFile::ReadPage(uint32_t page, MutableBytes out) {
  const uint32_t ps = page_size();
  if (out.size() != ps) {
    return Status::InvalidArgument("page buffer has wrong size");
  }
  if (page >= page_count_) {
    return Status::Corruption("page " + std::to_string(page) +
                                  " is past the end of the file (" +
                                  std::to_string(page_count_) + " pages)",
                              page, 0);
  }
  ++pages_read_;
  HVQ_RETURN_IF_ERROR(ReadStored(page, out));
  Decrypt(page, out);
  return Status::Ok();
}

void PageFile::Decrypt(uint32_t page, MutableBytes bytes) const {
  if (page != 0 && header_.database_key != 0) {
    Rc4Apply(PageKey(header_.database_key, page), bytes);
  }
}

const PageFile::Buffer* PageFile::Ahead(uint32_t page) const {
  if (page < ahead_first_ || page - ahead_first_ >= ahead_.size()) {
    return nullptr;
  }
  const Buffer& b = ahead_[page - ahead_first_];
  return b != nullptr ? &b : nullptr;
}

PageFile::Buffer PageFile::TakeAhead(uint32_t page) {
  return std::move(ahead_[page - ahead_first_]);
}

void PageFile::DropAhead() {
  for (Buffer& b : ahead_) Spare(std::move(b));
  ahead_.clear();
}

PageFile::Buffer PageFile::NewBuffer() {
  if (spares_.empty())
    return std::make_shared<std::vector<uint8_t>>(page_size());
  Buffer b = std::move(spares_.back());
  spares_.pop_back();
  return b;
}

void PageFile::Spare(PageRef b) {
  const size_t most = std::max<size_t>(kSpareBytes / page_size(), 1);
  // Every page buffer is made writable (NewBuffer); nobody else holds it.
  if (b != nullptr && b.use_count() == 1 && spares_.size() < most) {
    spares_.push_back(std::const_pointer_cast<std::vector<uint8_t>>(b));
  }
}

Status PageFile::ReadStored(uint32_t page, MutableBytes out) {
  const uint32_t ps = page_size();
  const bool forward = page != 0 && page == last_read_ + 1;
  last_read_ = page;
  if (forward && Ahead(page) == nullptr) AdoptPrefetch(page);
  if (const Buffer* b = Ahead(page)) {
    std::memcpy(out.data(), (*b)->data(), ps);
    return Status::Ok();
  }
  const uint32_t extent = static_cast<uint32_t>(kReadAheadBytes / ps);
  if (in_memory_ || !forward || extent < 2) {
    return ReadRaw(uint64_t{page} * ps, out);
  }
  const uint32_t pages = std::min(extent, page_count_ - page);
  DropAhead();
  for (uint32_t i = 1; i < pages; ++i) ahead_.push_back(NewBuffer());
  if (Status st = ReadExtent(uint64_t{page} * ps, out); !st.ok()) {
    DropAhead();
    return st;
  }
  ahead_first_ = page + 1;
  forward_bytes_ += uint64_t{pages} * ps;
  if (forward_bytes_ >= kPrefetchFromBytes) Prefetch(page + pages);
  return Status::Ok();
}

void PageFile::AdoptPrefetch(uint32_t page) {
  if (!prefetch_pending_ || prefetch_first_ != page) return;
  std::vector<Buffer> pages;
  if (!TakePrefetch(&pages).ok()) {
    // Read again by the caller, which meets the error where it is.
    for (Buffer& b : pages) Spare(std::move(b));
    return;
  }
  bytes_read_ += uint64_t{pages.size()} * page_size();
  DropAhead();
  ahead_ = std::move(pages);
  ahead_first_ = page;
  Prefetch(page + static_cast<uint32_t>(ahead_.size()));
}

Status PageFile::TakePrefetch(std::vector<Buffer>* pages) {
  const Status st = reader_.Wait();
  prefetch_pending_ = false;
  *pages = std::move(prefetch_pages_);
  prefetch_pages_.clear();
  read_calls_ += prefetch_calls_;
  prefetch_calls_ = 0;
  return st;
}

void PageFile::Prefetch(uint32_t first) {
  if (in_memory_ || no_prefetch_ || first >= page_count_) return;
  if (!reader_.Start()) {
    no_prefetch_ = true;
    return;
  }
  if (prefetch_pending_) {
    // Reads went elsewhere: what was asked for before is not wanted.
    std::vector<Buffer> stale;
    (void)TakePrefetch(&stale);
    for (Buffer& b : stale) Spare(std::move(b));
  }
  const uint32_t pages = std::min<uint32_t>(
      static_cast<uint32_t>(kPrefetchBytes / page_size()), page_count_ - first);
  prefetch_pages_.reserve(pages);
  for (uint32_t i = 0; i < pages; ++i) prefetch_pages_.push_back(NewBuffer());
  prefetch_first_ = first;
  prefetch_pending_ = true;
  reader_.Post([this] { return ReadAheadOnWorker(); });
}

// On the reader: fills prefetch_pages_ from prefetch_first_ on.
Status PageFile::ReadAheadOnWorker() {
  const size_t ps = page_size();
  std::vector<iovec> iov;
  iov.reserve(prefetch_pages_.size());
  for (const Buffer& b : prefetch_pages_) iov.push_back({b->data(), ps});
  return ReadVectorsAt(fd_, iov.data(), iov.size(),
                       uint64_t{prefetch_first_} * ps,
                       prefetch_pages_.size() * ps, &prefetch_calls_);
}

Result<PageRef> PageFile::GetPage(uint32_t page) {
  auto it = cache_.find(page);
  if (it != cache_.end()) {
    ++cache_hits_;
    lru_.splice(lru_.begin(), lru_, it->second.pos);
    return it->second.page;
  }
  Buffer buf;
  if (Ahead(page) == nullptr && page != 0 && page == last_read_ + 1) {
    AdoptPrefetch(page);
  }
  if (Ahead(page) != nullptr) {
    // Read with the pages before it: taken as it is, not copied.
    ++pages_read_;
    last_read_ = page;
    buf = TakeAhead(page);
    Decrypt(page, *buf);
  } else {
    buf = NewBuffer();
    if (Status st = ReadPage(page, *buf); !st.ok()) {
      Spare(std::move(buf));
      return st;
    }
  }
  while (cache_.size() >= cache_capacity_ && !lru_.empty()) {
    auto old = cache_.find(lru_.back());
    if (old != cache_.end()) {
      Spare(std::move(old->second.page));
      cache_.erase(old);
    }
    lru_.pop_back();
  }
  lru_.push_front(page);
  PageRef ref = std::move(buf);
  cache_.emplace(page, CacheEntry{ref, lru_.begin()});
  return ref;
}

Result<std::vector<uint8_t>> PageFile::ReadRawHeaderPage() {
  std::vector<uint8_t> out(page_size());
  HVQ_RETURN_IF_ERROR(ReadRaw(0, out));
  return out;
}

}  // namespace hvq::jet

// Whole transfers at an offset of a file descriptor.
//
// pread and pwrite may move fewer bytes than asked (a signal, a pipe-like
// file, a device limit); these loops go on where the last call stopped,
// retry EINTR and report how far they got. The error is returned as an
// errno value so that callers can tell its kind (EINVAL, ENOSPC, ...) and
// name the page or record in their own messages.
#ifndef HVQ_PLATFORM_POSITIONED_IO_H_
#define HVQ_PLATFORM_POSITIONED_IO_H_

#include <cstddef>
#include <cstdint>

namespace hvq {

// Writes all `n` bytes at `offset`. Returns 0, or the errno of the call
// that failed (EIO for a call that wrote nothing), with `*done` the bytes
// written before it.
int PwriteAll(int fd, const void* data, size_t n, uint64_t offset,
              size_t* done);

// Reads `n` bytes at `offset`. Returns 0 with `*done` == n, 0 with `*done`
// < n when the file ends first, or the errno of the call that failed.
int PreadFull(int fd, void* data, size_t n, uint64_t offset, size_t* done);

}  // namespace hvq

#endif  // HVQ_PLATFORM_POSITIONED_IO_H_

// One COMPACT_DB / REPAIR_DB request; see setup_request.h.
#include "driver/setup_request.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "driver/source_lock.h"
#include "jet/compact/compact.h"
#include "platform/file_ops.h"

namespace hvq::driver {
namespace {

// COMPACT_DB salvages a damaged source into the new file (the source stays
// as it is; the caller learns of the losses and keeps it). REPAIR_DB, which
// replaces the source itself, refuses damage: a salvaged copy must never
// take the place of the only bytes holding what it dropped.
jet::CompactOptions OptionsFor(const DriverRequest& request, bool strict) {
  jet::CompactOptions options;
  options.source_path = request.source;
  options.password = request.password;
  options.sort_order = request.sort_order;
  options.encrypt = request.encrypt;
  options.strict = strict;
  return options;
}

Status CheckDestination(const std::string& destination) {
  struct stat st;
  if (::lstat(destination.c_str(), &st) == 0) {
    return Status::AlreadyExists("the destination " + destination +
                                 " already exists; it was left untouched");
  }
  std::string dir = DirectoryOf(destination);
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Status::NotFound("the destination folder " + dir +
                            " does not exist");
  }
  return Status::Ok();
}

Status Compact(const DriverRequest& request, uint64_t* losses) {
  HVQ_RETURN_IF_ERROR(CheckDestination(request.destination));
  HVQ_ASSIGN_OR_RETURN(std::unique_ptr<SourceLock> lock,
                       SourceLock::Acquire(request.source));
  jet::CompactOptions options = OptionsFor(request, /*strict=*/false);
  jet::CompactStats stats;
  HVQ_RETURN_IF_ERROR(CreateFileAtomically(
      request.destination, CreateMode::kMustNotExist,
      [&](int fd) { return jet::CompactDatabase(options, fd, &stats); }));
  if (losses != nullptr) *losses = stats.losses;
  return Status::Ok();
}

Status Repair(const DriverRequest& request) {
  HVQ_ASSIGN_OR_RETURN(std::unique_ptr<SourceLock> lock,
                       SourceLock::Acquire(request.source));
  jet::CompactOptions options = OptionsFor(request, /*strict=*/true);
  return CreateFileAtomically(
      request.source, CreateMode::kReplace,
      [&](int fd) { return jet::CompactDatabase(options, fd); });
}

}  // namespace

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status RunRequest(const DriverRequest& request, uint64_t* losses) {
  if (losses != nullptr) *losses = 0;
  if (request.kind == RequestKind::kRepair) {
    return Repair(request).WithContext("REPAIR_DB " + request.source);
  }
  return Compact(request, losses)
      .WithContext("COMPACT_DB " + request.source + " -> " +
                   request.destination);
}

}  // namespace hvq::driver

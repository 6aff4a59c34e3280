// The setup library's attribute text, as an installer hands it to ConfigDSN.
//
// The list is a run of entries, each ended by a NUL, the whole ended by an
// empty entry (a second NUL). Within an entry, attributes are `KEY=value`
// pairs separated by ';'. Keys are compared without regard to case.
//
// Requests understood:
//   COMPACT_DB=<source> <destination>[ <sort order>][ ENCRYPT]
//   REPAIR_DB=<path>
// Paths are taken byte for byte (any byte but NUL; '\' has no meaning, so
// Big5 trail bytes pass untouched), unquoted or enclosed in double quotes,
// and may hold blanks, ';' and even text such as ";PWD=" inside a folder
// name. Such text makes the list readable in more than one way, so every
// reading is tried and checked:
//  - The value of COMPACT_DB, REPAIR_DB or DataDirectory may end at any
//    ';' that introduces a known key (KnownAttributeKeys), or at the entry's
//    end; other values end at the first ';' that introduces any `KEY=`.
//  - A key appears at most once.
//  - A ";KEY=" inside a path lies in its folder part, never after its last
//    '/' (file names are plain).
//  - The source is an existing file; the source splits from the destination
//    at a blank after which the text so far names an existing file.
//  - The destination's folder exists.
//  - DataDirectory, when given, is the folder of the source and of the
//    destination.
// Exactly one distinct request must remain; none is an error naming what
// failed, more than one is refused as ambiguous.
// PWD, UID, DataDirectory and MaxScanRows are used; other known keys (DSN,
// DBQ, Description, ...) are accepted and ignored, as are unknown keys.
// CREATE_DB and the other creation requests are refused.
#ifndef HVQ_DRIVER_ATTRIBUTES_H_
#define HVQ_DRIVER_ATTRIBUTES_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace hvq::driver {

enum class RequestKind {
  kCompact,  // write a compacted copy of `source` to `destination`
  kRepair,   // compact `source` in place
};

struct DriverRequest {
  RequestKind kind = RequestKind::kCompact;
  std::string source;
  std::string destination;  // empty for kRepair
  std::string sort_order;   // as written, e.g. "General"; empty: keep
  bool encrypt = false;
  std::string password;  // PWD; empty when absent
  std::string uid;
  std::string data_directory;
  std::optional<long> max_scan_rows;
};

// Answers whether `path` names an existing regular file.
using FileProbe = std::function<bool(const std::string& path)>;

// The byte length of the attribute list at `list`, including the final
// empty entry's NUL; 0 for a null pointer. Never reads past that NUL.
size_t AttributeListLength(const char* list);

// The keys whose ";KEY=" may end a path value.
std::span<const std::string_view> KnownAttributeKeys();

// Parses an attribute list (see above). `list` holds the entries with their
// NULs; a missing final empty entry is tolerated. `is_file` answers whether
// a path names an existing regular file, `is_folder` whether it names an
// existing folder (when empty, folders are not checked).
Result<DriverRequest> ParseAttributes(std::string_view list,
                                      const FileProbe& is_file,
                                      const FileProbe& is_folder = {});

}  // namespace hvq::driver

#endif  // HVQ_DRIVER_ATTRIBUTES_H_

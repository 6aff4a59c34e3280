// Loss records: names and descriptions.
#include "jet/record/loss.h"

#include <cstdio>

namespace hvq::jet {

std::string_view LossKindName(LossKind kind) {
  switch (kind) {
    case LossKind::kPage:
      return "page";
    case LossKind::kRow:
      return "row";
    case LossKind::kLongValue:
      return "long value";
    case LossKind::kTable:
      return "table";
    case LossKind::kCatalogRow:
      return "catalog row";
    case LossKind::kDuplicate:
      return "duplicate key";
  }
  // This is reached only for a value outside the listed kinds.
  return "unknown";
}

std::string Loss::Describe() const {
  std::string out = std::string(LossKindName(kind)) + " lost: table '" + table +
                    "' page " + std::to_string(page);
  if (row != kNoRow) out += " row " + std::to_string(row);
  // 16 bytes hold "0x", up to eight hex digits of a u32 and the terminator.
  char hex[16];
  std::snprintf(hex, sizeof(hex), "0x%x", offset);
  out += " offset ";
  out += hex;
  out += ": " + what;
  return out;
}

Loss LossFromStatus(LossKind kind, uint32_t tdef_page, uint32_t page,
                    int32_t row, const Status& cause) {
  Loss l;
  l.kind = kind;
  l.tdef_page = tdef_page;
  // The error's own location wins over the caller's page. The offset is 0 when the error carries
  // none.
  l.page = cause.page().value_or(page);
  l.row = row;
  l.offset = cause.offset().value_or(0);
  l.what = cause.message();
  return l;
}

}  // namespace hvq::jet

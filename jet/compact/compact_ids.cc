// Object-Id rewriting of the compaction; see compact_ids.h.
#include "jet/compact/compact_ids.h"

#include <algorithm>

#include "jet/index/index_key.h"
#include "jet/page/byte_order.h"
#include "jet/record/value.h"
#include "platform/ascii.h"

namespace hvq::jet {
namespace {

struct IdColumn {
  std::string_view table;
  std::string_view column;
};
// IsIdColumn matches an entry on both table and column name, ignoring ASCII case;
// IdColumnPositions also requires the column to be Long Integer.
constexpr IdColumn kIdColumns[] = {
    {"MSysObjects", "Id"},
    {"MSysObjects", "ParentId"},
    {"MSysACEs", "ObjectId"},
    {"MSysNavPaneObjectIDs", "Id"},
    {"MSysNavPaneGroupToObjects", "ObjectID"},
};

}  // namespace

bool IsIdColumn(std::string_view table, std::string_view column) {
  for (const IdColumn& ic : kIdColumns) {
    if (EqualsIgnoreAsciiCase(ic.table, table) &&
        EqualsIgnoreAsciiCase(ic.column, column)) {
      return true;
    }
  }
  return false;
}

IdRemapper::IdRemapper(const std::vector<CatalogEntry>& catalog,
                       const std::map<uint32_t, uint32_t>& page_map) {
  for (const CatalogEntry& e : catalog) {
    // A table the copy leaves out (its definition was lost) is no object
    // of the copy: Ids naming it are dangling.
    auto it = page_map.find(e.tdef_page());
    // A table missing from page_map is not put in object_ids_ either, so Remap treats Ids naming
    // it as dangling; non-table entries are always recorded.
    if (e.is_table() && it == page_map.end()) continue;
    object_ids_.insert(static_cast<uint32_t>(e.id));
    if (!e.is_table()) continue;
    const uint32_t old_id = static_cast<uint32_t>(e.id);
    // Keeps the high byte and puts the new definition page in the low 24 bits: old Id 0x01000123
    // whose definition moved to page 0x45 becomes 0x01000045.
    id_map_[old_id] = (old_id & 0xFF000000u) | it->second;
  }
}

std::vector<size_t> IdRemapper::IdColumnPositions(std::string_view table_name,
                                                  const TableDef& def) {
  std::vector<size_t> positions;
  for (size_t i = 0; i < def.columns.size(); ++i) {
    const ColumnDef& c = def.columns[i];
    if (c.type == ColumnType::kLong && IsIdColumn(table_name, c.name)) {
      positions.push_back(i);
    }
  }
  return positions;
}

uint32_t IdRemapper::Remap(const std::vector<size_t>& positions,
                           const std::vector<ColumnSlice>& slices,
                           MutableBytes row) {
  uint32_t changed = 0;
  for (size_t pos : positions) {
    const ColumnSlice& s = slices[pos];
    // A null column, or one not exactly four bytes, is left untouched.
    if (!s.present || s.data.size() != 4) continue;
    const uint32_t id = LoadU32Le(s.data.data());
    uint32_t now = id;
    if (auto it = id_map_.find(id); it != id_map_.end()) {
      now = it->second;
    } else if (id != 0 && id < kDanglingIdBit && !object_ids_.count(id)) {
      now = id | kDanglingIdBit;
      dangling_[id] = now;
    }
    if (now == id) continue;
    // Writes at the slice's own offset within row, so the slices must view row's bytes.
    StoreU32Le(row.data() + (s.data.data() - row.data()), now);
    ++changed;
  }
  return changed;
}

Result<std::map<std::string, std::string>> IdRemapper::KeyPrefixes(
    const Format& format, const TableDef& def,
    const RealIndexDef& index) const {
  HVQ_ASSIGN_OR_RETURN(std::vector<KeyColumnSpec> specs,
                       KeySpecsFor(format, def, index));
  std::map<std::string, std::string> out;
  // Dangling Ids go in first and table remaps overwrite any shared old Id; pairs that map to
  // themselves are skipped because their keys do not change.
  std::map<uint32_t, uint32_t> changes(dangling_.begin(), dangling_.end());
  for (const auto& [from, to] : id_map_) changes[from] = to;
  for (const auto& [from, to] : changes) {
    if (from == to) continue;
    std::vector<uint8_t> ka, kz;
    // Only the first key column's encoding is made, so the map gives key prefixes and fits only an
    // index whose first column holds Ids.
    HVQ_RETURN_IF_ERROR(
        AppendColumnKey(specs[0], Value::Int(static_cast<int32_t>(from)), &ka));
    HVQ_RETURN_IF_ERROR(
        AppendColumnKey(specs[0], Value::Int(static_cast<int32_t>(to)), &kz));
    out[std::string(ka.begin(), ka.end())] = std::string(kz.begin(), kz.end());
  }
  return out;
}

}  // namespace hvq::jet

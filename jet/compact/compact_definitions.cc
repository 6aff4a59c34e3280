// Usage maps and patched definitions of the compaction; see
// compact_definitions.h.
#include "jet/compact/compact_definitions.h"

#include <string>
#include <utility>

#include "jet/page/byte_order.h"
#include "jet/record/table_def_writer.h"

namespace hvq::jet {
namespace {

// The definition bytes of one table with 32-bit fields overwritten.
class DefinitionPatch {
 public:
  DefinitionPatch(std::vector<uint8_t> bytes, uint32_t page)
      : bytes_(std::move(bytes)), page_(page) {}

  // The field must lie wholly inside the definition: with 100 bytes, offset 96 writes bytes 96 to
  // 99, while offset 97 gives 101 > 100 and is Corruption naming that offset.
  Status Put(size_t offset, uint32_t value) {
    if (offset + 4 > bytes_.size()) {
      return Status::Corruption("table definition field past its end", page_,
                                static_cast<uint32_t>(offset));
    }
    StoreU32Le(bytes_.data() + offset, value);
    return Status::Ok();
  }

  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t page_;
};

// Row count, AutoNumber seed and the table's own usage maps.
Status PatchTableFields(CompactContext& ctx, const TableDef& def,
                        const TableOutput& o,
                        const std::vector<RowPointer>& where,
                        DefinitionPatch& patch) {
  const Format& f = ctx.format();
  // The row count is always rewritten as the live rows copied, cut to 32 bits. It only counts as a
  // correction when it differs from the stored count.
  if (o.live_rows != def.row_count) ++ctx.stats().row_counts_corrected;
  HVQ_RETURN_IF_ERROR(
      patch.Put(f.tdef_row_count_offset, static_cast<uint32_t>(o.live_rows)));
  // The seed is touched only for tables that have an AutoNumber column and only when it differs,
  // so an unchanged seed is not counted.
  if (o.has_autonumber && o.max_autonumber != def.next_autonumber) {
    ++ctx.stats().autonumber_seeds_reset;
    HVQ_RETURN_IF_ERROR(patch.Put(f.tdef_autonumber_offset, o.max_autonumber));
  }
  // `where` is indexed by the record numbers that RegisterUsageMaps stored in the output. The
  // free-page map pointer is written only where the source definition had one.
  HVQ_RETURN_IF_ERROR(
      patch.Put(f.tdef_owned_pages_offset, where[o.owned].ToU32()));
  if (def.free_pages.page != 0) {
    HVQ_RETURN_IF_ERROR(
        patch.Put(f.tdef_free_pages_offset, where[o.free].ToU32()));
  }
  return Status::Ok();
}

// Index roots and maps, foreign-key pages and long-value maps.
Status PatchEntries(const Format& f, const TableDef& def, const TableOutput& o,
                    const std::vector<RowPointer>& where,
                    const std::map<uint32_t, uint32_t>& page_map,
                    DefinitionPatch& patch) {
  for (size_t k = 0; k < def.real_indexes.size(); ++k) {
    // Each real index entry lies at the layout's base plus k entry sizes. Its root page and
    // usage-map pointer are both replaced.
    const size_t at = def.layout.real_indexes + k * f.real_index_entry_size;
    HVQ_RETURN_IF_ERROR(
        patch.Put(at + f.real_index_first_page_offset, o.index_roots[k]));
    HVQ_RETURN_IF_ERROR(patch.Put(at + f.real_index_usage_map_offset,
                                  where[o.index_maps[k]].ToU32()));
  }
  for (size_t k = 0; k < def.logical_indexes.size(); ++k) {
    const uint32_t rel = def.logical_indexes[k].related_table_page;
    auto it = page_map.find(rel);
    // Related-table pages that are zero or not in `page_map` stay as stored.
    if (rel == 0 || it == page_map.end()) continue;
    const size_t at =
        def.layout.logical_indexes + k * f.logical_index_entry_size;
    HVQ_RETURN_IF_ERROR(
        patch.Put(at + f.logical_index_rel_table_page_offset, it->second));
  }
  for (size_t k = 0; k < def.var_column_usage.size(); ++k) {
    const VarColumnUsage& u = def.var_column_usage[k];
    const size_t at =
        def.layout.var_column_usage + k * f.var_column_usage_entry_size;
    // Every memo/OLE column gets its map of used pages, even where a
    // damaged source definition had none.
    HVQ_RETURN_IF_ERROR(patch.Put(at + 2, where[o.lv_maps[k].first].ToU32()));
    // The offsets 2 and 6 within each entry hold the used and free map pointers. The free one is
    // written only where the source had a free map.
    if (u.free_pages.page != 0) {
      HVQ_RETURN_IF_ERROR(
          patch.Put(at + 6, where[o.lv_maps[k].second].ToU32()));
    }
  }
  return Status::Ok();
}

}  // namespace

Status RegisterUsageMaps(UsageMapRecordSet& records, const TableDef& def,
                         TableOutput* out) {
  // The maps are added in a fixed order: owned, free, then a used/free pair per memo/OLE column,
  // then one per index. PatchTableFields and PatchEntries read back the stored record numbers.
  HVQ_ASSIGN_OR_RETURN(out->owned, records.Add(out->data_pages));
  HVQ_ASSIGN_OR_RETURN(out->free, records.Add(out->pages_with_room));
  for (const VarColumnUsage& u : def.var_column_usage) {
    auto it = out->lv_pages.find(u.column_number);
    std::vector<uint32_t> used, last;
    // A column with no long-value pages gets two empty maps. Otherwise its free map lists only its
    // last used page.
    if (it != out->lv_pages.end() && !it->second.empty()) {
      used = it->second;
      last.push_back(it->second.back());
    }
    HVQ_ASSIGN_OR_RETURN(size_t used_map, records.Add(used));
    HVQ_ASSIGN_OR_RETURN(size_t free_map, records.Add(last));
    out->lv_maps.emplace_back(used_map, free_map);
  }
  for (const auto& pages : out->index_pages) {
    HVQ_ASSIGN_OR_RETURN(size_t m, records.Add(pages));
    out->index_maps.push_back(m);
  }
  return Status::Ok();
}

Status WriteDefinition(CompactContext& ctx, const SourceTable& t,
                       const TableOutput& o,
                       const std::vector<RowPointer>& where,
                       const std::map<uint32_t, uint32_t>& page_map) {
  // The patched bytes are laid over the pages reserved for this definition. With new_first 10 and
  // page_count 3, `last` is 12, so the callback hands out 11 and 12, and a third request is
  // Internal.
  DefinitionPatch patch(t.bytes, t.def.first_page);
  HVQ_RETURN_IF_ERROR(PatchTableFields(ctx, t.def, o, where, patch));
  HVQ_RETURN_IF_ERROR(
      PatchEntries(ctx.format(), t.def, o, where, page_map, patch));
  uint32_t next = t.new_first;
  const uint32_t last = t.new_first + t.page_count - 1;
  HVQ_ASSIGN_OR_RETURN(
      std::vector<TableDefPage> pages,
      BuildTableDefPages(
          ctx.format(), patch.Take(), t.new_first, [&]() -> Result<uint32_t> {
            if (next >= last) {
              return Status::Internal("table definition outgrew its pages");
            }
            return ++next;
          }));
  // Every page of the definition goes through Sink, so a Rewind can forget it.
  for (const TableDefPage& p : pages) {
    HVQ_RETURN_IF_ERROR(ctx.Sink(p.page_number, p.bytes));
  }
  return Status::Ok();
}

}  // namespace hvq::jet

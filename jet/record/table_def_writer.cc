// Table definition writer. See table_def_writer.h.
#include "jet/record/table_def_writer.h"

#include <algorithm>
#include <string>

#include "jet/page/byte_order.h"
#include "jet/page/text.h"

namespace hvq::jet {
namespace {

// Encodes a name in UCS-2 or in `code_page`, then appends a 1- or 2-byte little-endian length and
// the encoded bytes. For example, "Id" in UCS-2 with a 2-byte length appends 04 00 and then 4 name
// bytes. Empty names and encodings longer than the prefix can express are rejected with
// InvalidArgument.
Status AppendName(const Format& f, const std::string& name, uint16_t code_page,
                  std::vector<uint8_t>* out) {
  std::vector<uint8_t> enc = f.text_encoding == TextEncoding::kUcs2
                                 ? Utf8ToUcs2(name)
                                 : Utf8ToCodePage(name, code_page);
  // The limit follows the width of the length prefix: 255 for one byte, 65535 for two.
  const size_t max_bytes = f.name_length_size == 1 ? 0xFF : 0xFFFF;
  if (enc.empty() || enc.size() > max_bytes) {
    return Status::InvalidArgument("bad name length for '" + name + "'");
  }
  if (f.name_length_size == 1) {
    out->push_back(static_cast<uint8_t>(enc.size()));
  } else {
    uint8_t b[2];
    StoreU16Le(b, static_cast<uint16_t>(enc.size()));
    out->insert(out->end(), b, b + 2);
  }
  out->insert(out->end(), enc.begin(), enc.end());
  return Status::Ok();
}

// Put32 and Put16 write little-endian values at an absolute offset. The caller must already have
// sized `v` to cover it.
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  StoreU32Le(&v[at], x);
}
void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  StoreU16Le(&v[at], x);
}

// The fixed header, sized f.tdef_header_size.
std::vector<uint8_t> EncodeTableHeader(const Format& f, const TableDef& def) {
  // Zero-filled, so any field the format has no offset for stays zero.
  std::vector<uint8_t> b(f.tdef_header_size, 0);
  b[0] = static_cast<uint8_t>(PageType::kTableDef);
  b[1] = 0x01;
  // A format without a free-space field carries kTdefJet3Tag at byte 2 instead. BuildTableDefPages
  // does the same on continuation pages.
  if (f.tdef_free_space_offset == 0) {
    std::copy(kTdefJet3Tag.begin(), kTdefJet3Tag.end(), b.begin() + 2);
  }
  if (f.tdef_magic_offset != 0) Put32(b, f.tdef_magic_offset, kTdefMagic);
  Put32(b, f.tdef_row_count_offset, def.row_count);
  Put32(b, f.tdef_autonumber_offset, def.next_autonumber);
  if (f.tdef_autonumber_flag_offset != 0) {
    b[f.tdef_autonumber_flag_offset] = def.autonumber_flag;
  }
  if (f.tdef_complex_autonumber_offset != 0) {
    Put32(b, f.tdef_complex_autonumber_offset, def.next_complex_autonumber);
  }
  b[f.tdef_table_type_offset] = def.table_type;
  // The stored column maximum never drops below the highest column number plus one. For example,
  // columns numbered 0 and 3 with max_columns 2 give 4.
  uint16_t max_cols = def.max_columns;
  uint16_t var_cols = 0;
  for (const ColumnDef& c : def.columns) {
    max_cols =
        std::max<uint16_t>(max_cols, static_cast<uint16_t>(c.number + 1));
    if (!c.is_fixed()) ++var_cols;
  }
  Put16(b, f.tdef_max_columns_offset, max_cols);
  Put16(b, f.tdef_var_columns_offset, var_cols);
  Put16(b, f.tdef_column_count_offset,
        static_cast<uint16_t>(def.columns.size()));
  Put32(b, f.tdef_logical_index_count_offset,
        static_cast<uint32_t>(def.logical_indexes.size()));
  Put32(b, f.tdef_real_index_count_offset,
        static_cast<uint32_t>(def.real_indexes.size()));
  Put32(b, f.tdef_owned_pages_offset, def.owned_pages.ToU32());
  Put32(b, f.tdef_free_pages_offset, def.free_pages.ToU32());
  return b;
}

// Appends one zeroed entry of column_entry_size bytes and fills it. The column number is written
// at two offsets. Offsets of 0 mean the format lacks that field, so those fields stay zero.
void AppendColumnEntry(const Format& f, const ColumnDef& c,
                       std::vector<uint8_t>& b) {
  size_t at = b.size();
  b.resize(at + f.column_entry_size, 0);
  b[at + f.column_type_offset] = static_cast<uint8_t>(c.type);
  if (f.column_magic_offset != 0) {
    Put32(b, at + f.column_magic_offset, kTdefMagic);
  }
  Put16(b, at + f.column_number_offset, c.number);
  Put16(b, at + f.column_var_index_offset, c.var_index);
  Put16(b, at + f.column_number2_offset, c.number);
  // Numeric columns store precision and scale. Every other type stores a sort order, plus a code
  // page and sort version where the format has them.
  if (c.type == ColumnType::kNumeric) {
    b[at + f.column_precision_offset] = c.precision;
    b[at + f.column_scale_offset] = c.scale;
  } else {
    Put16(b, at + f.column_sort_order_offset, c.sort_order);
    if (f.column_code_page_offset != 0) {
      Put16(b, at + f.column_code_page_offset, c.code_page);
    }
    if (f.column_sort_version_offset != 0) {
      b[at + f.column_sort_version_offset] = c.sort_version;
    }
  }
  b[at + f.column_flags_offset] = c.flags;
  if (f.column_ext_flags_offset != 0) {
    b[at + f.column_ext_flags_offset] = c.ext_flags;
  }
  Put16(b, at + f.column_fixed_offset_offset, c.fixed_offset);
  Put16(b, at + f.column_length_offset, c.length);
}

// Appends one real-index entry: an optional magic word, then kIndexColumnSlots 3-byte slots, each
// a u16 column number and an order byte (0x01 ascending, 0x02 descending). Unused slots hold
// kIndexNoColumn. The usage map, first page and flags follow.
Status AppendRealIndexEntry(const Format& f, const TableDef& def,
                            const RealIndexDef& r, std::vector<uint8_t>& b) {
  if (r.columns.empty() || r.columns.size() > kIndexColumnSlots) {
    return Status::InvalidArgument("an index needs 1..10 columns");
  }
  size_t at = b.size();
  b.resize(at + f.real_index_entry_size, 0);
  if (f.real_index_skip_before >= 4) Put32(b, at, kRealIndexMagic);
  size_t slot = at + f.real_index_skip_before;
  for (uint32_t i = 0; i < kIndexColumnSlots; ++i, slot += 3) {
    if (i < r.columns.size()) {
      // Every index column must name a column of `def`; otherwise the whole encoding fails.
      if (def.FindColumn(r.columns[i].column_number) == nullptr) {
        return Status::InvalidArgument("index names a missing column");
      }
      Put16(b, slot, r.columns[i].column_number);
      b[slot + 2] = r.columns[i].ascending ? 0x01 : 0x02;
    } else {
      Put16(b, slot, kIndexNoColumn);
    }
  }
  Put32(b, at + f.real_index_usage_map_offset, r.usage_map.ToU32());
  Put32(b, at + f.real_index_first_page_offset, r.first_page);
  b[at + f.real_index_flags_offset] = r.flags;
  return Status::Ok();
}

// Appends one logical-index entry. An absent related index is written as 0xFFFFFFFF.
void AppendLogicalIndexEntry(const Format& f, const LogicalIndexDef& l,
                             std::vector<uint8_t>& b) {
  size_t at = b.size();
  b.resize(at + f.logical_index_entry_size, 0);
  if (f.logical_index_skip_before >= 4) Put32(b, at, kTdefMagic);
  Put32(b, at + f.logical_index_number_offset, l.index_number);
  Put32(b, at + f.logical_index_real_offset, l.real_index);
  b[at + f.logical_index_rel_table_type_offset] = l.related_table_type;
  Put32(b, at + f.logical_index_rel_index_offset,
        l.related_index.value_or(0xFFFFFFFFu));
  Put32(b, at + f.logical_index_rel_table_page_offset, l.related_table_page);
  b[at + f.logical_index_cascade_updates_offset] = l.cascade_updates;
  b[at + f.logical_index_cascade_deletes_offset] = l.cascade_deletes;
  b[at + f.logical_index_type_offset] = l.type;
}

}  // namespace

// Builds the definition in the order ParseTableDef reads it: header, real-index slots, column
// entries, column names, real-index entries, logical-index entries, index names, and then the
// usage trailer. Any InvalidArgument abandons the partly built bytes.
Result<std::vector<uint8_t>> EncodeTableDefBytes(const Format& f,
                                                 const TableDef& def,
                                                 uint16_t code_page) {
  if (def.columns.empty() || def.columns.size() > f.max_columns) {
    return Status::InvalidArgument("a table needs 1.." +
                                   std::to_string(f.max_columns) + " columns");
  }
  if (def.real_indexes.size() > f.max_indexes ||
      def.logical_indexes.size() > f.max_indexes) {
    return Status::InvalidArgument("too many indexes");
  }
  // Used to check that each logical index points at an existing real index.
  const uint32_t num_real = static_cast<uint32_t>(def.real_indexes.size());
  std::vector<uint8_t> b = EncodeTableHeader(f, def);
  // One slot per real index, holding only that index's row count, placed before the column
  // entries.
  for (const RealIndexDef& r : def.real_indexes) {
    size_t at = b.size();
    b.resize(at + f.real_index_slot_size, 0);
    Put32(b, at + f.real_index_slot_row_count_offset, r.slot_row_count);
  }
  for (const ColumnDef& c : def.columns) AppendColumnEntry(f, c, b);
  for (const ColumnDef& c : def.columns) {
    HVQ_RETURN_IF_ERROR(AppendName(f, c.name, code_page, &b));
  }
  for (const RealIndexDef& r : def.real_indexes) {
    HVQ_RETURN_IF_ERROR(AppendRealIndexEntry(f, def, r, b));
  }
  for (const LogicalIndexDef& l : def.logical_indexes) {
    if (l.real_index >= num_real) {
      return Status::InvalidArgument("logical index '" + l.name +
                                     "' names a missing real index");
    }
    AppendLogicalIndexEntry(f, l, b);
  }
  for (const LogicalIndexDef& l : def.logical_indexes) {
    HVQ_RETURN_IF_ERROR(AppendName(f, l.name, code_page, &b));
  }
  // The variable-column usage trailer, ended by column number 0xFFFF.
  for (const VarColumnUsage& u : def.var_column_usage) {
    // Each usage entry is a u16 column number, then u32 used-page and u32 free-page map pointers,
    // padded to var_column_usage_entry_size.
    size_t at = b.size();
    b.resize(at + f.var_column_usage_entry_size, 0);
    Put16(b, at, u.column_number);
    Put32(b, at + 2, u.used_pages.ToU32());
    Put32(b, at + 6, u.free_pages.ToU32());
  }
  // The terminating entry has column number 0xFFFF and is otherwise zero.
  size_t at = b.size();
  b.resize(at + f.var_column_usage_entry_size, 0);
  Put16(b, at, 0xFFFF);
  return b;
}

Result<std::vector<TableDefPage>> BuildTableDefPages(
    const Format& f, std::vector<uint8_t> definition, uint32_t first_page,
    const PageAllocator& allocate) {
  const uint32_t ps = f.page_size;
  const uint32_t hdr = f.tdef_continuation_header_size;
  if (definition.size() < f.tdef_header_size) {
    return Status::InvalidArgument("definition shorter than its header");
  }
  // Written before splitting, so it lands in the first page. The first page's 8 header bytes are
  // excluded from the count.
  StoreU32Le(&definition[f.tdef_length_offset],
             static_cast<uint32_t>(definition.size() - hdr));
  std::vector<TableDefPage> pages;
  size_t pos = 0;
  uint32_t number = first_page;
  while (pos < definition.size()) {
    TableDefPage p;
    p.page_number = number;
    p.bytes.assign(ps, 0);
    size_t take;
    if (pos == 0) {
      // The first page copies the definition from byte 0, so the definition's own header becomes
      // the page header.
      take = std::min<size_t>(ps, definition.size());
      std::copy(definition.begin(), definition.begin() + take, p.bytes.begin());
    } else {
      take = std::min<size_t>(ps - hdr, definition.size() - pos);
      p.bytes[0] = static_cast<uint8_t>(PageType::kTableDef);
      p.bytes[1] = 0x01;
      if (f.tdef_free_space_offset == 0) {
        std::copy(kTdefJet3Tag.begin(), kTdefJet3Tag.end(),
                  p.bytes.begin() + 2);
      }
      std::copy(definition.begin() + pos, definition.begin() + pos + take,
                p.bytes.begin() + hdr);
    }
    // Free space counts the continuation header as used, but not the first page's header, which is
    // part of the definition bytes.
    const size_t used = (pos == 0 ? 0 : hdr) + take;
    if (f.tdef_free_space_offset != 0) {
      StoreU16Le(&p.bytes[f.tdef_free_space_offset],
                 static_cast<uint16_t>(ps - used));
    }
    pos += take;
    pages.push_back(std::move(p));
    // A page is allocated only when bytes remain, so the last page's next pointer stays zero. The
    // new number is patched into the page just pushed, and an allocation error drops every page
    // built so far.
    if (pos < definition.size()) {
      HVQ_ASSIGN_OR_RETURN(number, allocate());
      StoreU32Le(&pages.back().bytes[f.tdef_next_page_offset], number);
    }
  }
  return pages;
}

}  // namespace hvq::jet

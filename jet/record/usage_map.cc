// Usage map reader and builders.
#include "jet/record/usage_map.h"

#include <algorithm>
#include <string>

#include "jet/page/page_file.h"
#include "jet/record/data_page.h"

namespace hvq::jet {
namespace {

// Appends each page whose bit is set, where bit `bit` of byte `i` stands for page base + i*8 +
// bit, LSB first. Pages at or past `limit` are not appended; they only raise *past_limit, so the
// caller decides whether that is an error. For example, base 100 with byte 0 = 0x05 yields pages
// 100 and 102.
void BitmapPages(Bytes bitmap, uint64_t base, uint32_t limit,
                 std::vector<uint32_t>* out, bool* past_limit) {
  for (size_t i = 0; i < bitmap.size(); ++i) {
    uint8_t b = bitmap[i];
    // A zero byte names no page, so a sparse map costs one test per byte instead of eight.
    if (b == 0) continue;
    for (int bit = 0; bit < 8; ++bit) {
      if (!(b >> bit & 1)) continue;
      // The sum is held in 64 bits, so a large base plus the bit offset cannot wrap before the
      // comparison with `limit`.
      uint64_t page = base + i * 8 + bit;
      if (page >= limit) {
        *past_limit = true;
        continue;
      }
      out->push_back(static_cast<uint32_t>(page));
    }
  }
}

}  // namespace

// B is the bitmap bytes after the map-page header times 8. For a 4096-byte page with the bitmap at
// byte 4, that is 4092 * 8 = 32736 pages per map page.
uint32_t PagesPerMapPage(const Format& f) {
  return (f.page_size - f.usage_map_page_bitmap_offset) * 8;
}

Result<std::vector<uint8_t>> ReadUsageMapRecord(PageFile& file,
                                                RowPointer ptr) {
  return ReadRowAt(file, ptr, "usage map");
}

Result<std::vector<uint32_t>> DecodeUsageMap(PageFile& file, Bytes record,
                                             RowPointer where,
                                             bool allow_past_end) {
  const Format& f = file.format();
  // An empty record has no type byte to read at record[0].
  if (record.empty()) {
    return Status::Corruption("empty usage map record", where.page, 0);
  }
  std::vector<uint32_t> pages;
  bool past = false;
  const uint32_t limit = file.page_count();
  if (record[0] == kUsageMapInline) {
    // The u32 start page lies before the bitmap offset, so this length check also covers the
    // LoadU32Le below.
    if (record.size() < f.usage_map_inline_bitmap_offset) {
      return Status::Corruption("inline usage map record too short", where.page,
                                0);
    }
    uint32_t first = LoadU32Le(record.data() + f.usage_map_inline_start_offset);
    BitmapPages(record.subspan(f.usage_map_inline_bitmap_offset), first, limit,
                &pages, &past);
  } else if (record[0] == kUsageMapReference) {
    const uint32_t per_page = PagesPerMapPage(f);
    // Only whole 4-byte slots after the type byte are read; a trailing partial slot is ignored.
    size_t n = (record.size() - 1) / 4;
    for (size_t k = 0; k < n; ++k) {
      uint32_t map_page = LoadU32Le(record.data() + 1 + 4 * k);
      // Zero and negative (as signed) pointers name no map page; real
      // files leave such filler in unused slots.
      if (map_page == 0 || (map_page & 0x80000000u) != 0) continue;
      // The error offset 1 + 4*k points at the slot inside the record that named the bad page.
      if (map_page >= limit) {
        return Status::Corruption("usage map page " + std::to_string(map_page) +
                                      " is past the end of the file",
                                  where.page, static_cast<uint32_t>(1 + 4 * k));
      }
      HVQ_ASSIGN_OR_RETURN(PageRef mp, file.GetPage(map_page));
      // The page's type byte is checked before its bitmap is trusted.
      if ((*mp)[0] != static_cast<uint8_t>(PageType::kUsageMap)) {
        return Status::Corruption("page " + std::to_string(map_page) +
                                      " named by a usage map is not a map "
                                      "page (type " +
                                      std::to_string((*mp)[0]) + ")",
                                  map_page, 0);
      }
      BitmapPages(Bytes(*mp).subspan(f.usage_map_page_bitmap_offset),
                  uint64_t{k} * per_page, limit, &pages, &past);
    }
  } else {
    return Status::Corruption(
        "unknown usage map type " + std::to_string(record[0]), where.page, 0);
  }
  // BitmapPages has already dropped the out-of-range bits; here they become an error unless the
  // caller allowed them, as the global map does.
  if (past && !allow_past_end) {
    return Status::Corruption(
        "usage map names pages past the end of the file (" +
            std::to_string(limit) + " pages)",
        where.page, 0);
  }
  // This gives the sorted, duplicate-free result the header promises, whichever record type
  // produced the bits.
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  return pages;
}

Result<std::vector<uint32_t>> ReadUsageMap(PageFile& file, RowPointer ptr) {
  HVQ_ASSIGN_OR_RETURN(std::vector<uint8_t> rec, ReadUsageMapRecord(file, ptr));
  return DecodeUsageMap(file, rec, ptr);
}

Result<GlobalUsage> ReadGlobalUsage(PageFile& file) {
  const Format& f = file.format();
  RowPointer ptr{kGlobalUsageMapPage, 0};
  HVQ_ASSIGN_OR_RETURN(std::vector<uint8_t> rec, ReadUsageMapRecord(file, ptr));
  GlobalUsage g;
  // The free map runs past the end of the file: those pages do not exist
  // yet and are dropped.
  HVQ_ASSIGN_OR_RETURN(g.free_pages, DecodeUsageMap(file, rec, ptr, true));
  // For the inline case, the covered range is first + bitmap bits, capped at the file size. For
  // example, first 0 with a 64-byte bitmap covers 512 pages.
  if (rec[0] == kUsageMapInline &&
      rec.size() >= f.usage_map_inline_bitmap_offset) {
    uint32_t first = LoadU32Le(rec.data() + f.usage_map_inline_start_offset);
    uint64_t end =
        first + uint64_t{rec.size() - f.usage_map_inline_bitmap_offset} * 8;
    g.mapped_pages =
        static_cast<uint32_t>(std::min<uint64_t>(end, file.page_count()));
  } else {
    // A reference map covers its whole slot range; an empty slot means
    // no page of that range is free.
    const size_t slots = (rec.size() - 1) / 4;
    for (size_t k = 0; k < slots; ++k) {
      uint32_t mp = LoadU32Le(rec.data() + 1 + 4 * k);
      if (mp != 0 && (mp & 0x80000000u) == 0) g.map_pages.push_back(mp);
    }
    // The full slot range counts as covered, empty slots included, so their pages are taken as in
    // use rather than free.
    uint64_t end = uint64_t{slots} * PagesPerMapPage(f);
    g.mapped_pages =
        static_cast<uint32_t>(std::min<uint64_t>(end, file.page_count()));
  }
  // Pages beyond the bitmap but inside the file count as free. They are all at or above
  // mapped_pages, and every decoded page lies below it, so appending them keeps the list sorted.
  for (uint32_t p = g.mapped_pages; p < file.page_count(); ++p) {
    g.free_pages.push_back(p);
  }
  return g;
}

// The layout is the type byte at 0, the start page at bytes 1..4 and the bitmap from byte 5. A
// record under 6 bytes has no bitmap byte at all.
Result<std::vector<uint8_t>> BuildInlineUsageMap(
    const std::vector<uint32_t>& pages, uint32_t first_page,
    size_t record_size) {
  if (record_size < 6) {
    return Status::InvalidArgument("inline usage map record too small");
  }
  std::vector<uint8_t> rec(record_size, 0);
  rec[0] = kUsageMapInline;
  StoreU32Le(rec.data() + 1, first_page);
  // For example, a 64-byte record gives (64 - 5) * 8 = 472 pages, first_page .. first_page + 471.
  const uint64_t bits = uint64_t{record_size - 5} * 8;
  for (uint32_t p : pages) {
    // p - first_page is evaluated only after p >= first_page holds, so the unsigned subtraction
    // cannot wrap.
    if (p < first_page || p - first_page >= bits) {
      return Status::InvalidArgument("page " + std::to_string(p) +
                                     " outside inline usage map range " +
                                     std::to_string(first_page) + ".." +
                                     std::to_string(first_page + bits - 1));
    }
    uint32_t i = p - first_page;
    rec[5 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return rec;
}

// A map page is allocated only for a slot that receives at least one page. The allocation happens
// when the first page of that slot's range is met in `pages`, so a range with no pages leaves its
// slot zero.
Result<ReferenceUsageMap> BuildReferenceUsageMap(
    const Format& f, const std::vector<uint32_t>& pages, size_t record_size,
    const PageAllocator& allocate) {
  if (record_size < 5) {
    return Status::InvalidArgument("reference usage map record too small");
  }
  const uint32_t per_page = PagesPerMapPage(f);
  const size_t slots = (record_size - 1) / 4;
  ReferenceUsageMap out;
  out.record.assign(record_size, 0);
  out.record[0] = kUsageMapReference;
  // Maps slot k to its index in out.map_pages; -1 means the slot has no map page yet.
  std::vector<int> slot_to_map(slots, -1);
  for (uint32_t p : pages) {
    size_t k = p / per_page;
    if (k >= slots) {
      return Status::InvalidArgument("page " + std::to_string(p) +
                                     " beyond what the reference map "
                                     "can address");
    }
    if (slot_to_map[k] < 0) {
      std::vector<uint8_t> mp(f.page_size, 0);
      mp[0] = static_cast<uint8_t>(PageType::kUsageMap);
      // The new page gets the map-page header from usage_map.h: type 5, then 1, with the bitmap
      // zeroed until bits are set below.
      mp[1] = 0x01;
      HVQ_ASSIGN_OR_RETURN(uint32_t num, allocate());
      StoreU32Le(out.record.data() + 1 + 4 * k, num);
      slot_to_map[k] = static_cast<int>(out.map_pages.size());
      out.map_pages.emplace_back(num, std::move(mp));
    }
    auto& mp = out.map_pages[slot_to_map[k]].second;
    // p is placed by quotient and remainder. For example, with 32736 pages per map page, page
    // 32740 goes to slot 1, bit 4.
    uint32_t i = p % per_page;
    mp[f.usage_map_page_bitmap_offset + i / 8] |=
        static_cast<uint8_t>(1u << (i % 8));
  }
  return out;
}

}  // namespace hvq::jet

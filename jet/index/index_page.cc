// Index page codec; layout described in index_page.h.
#include "jet/index/index_page.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/byte_compare.h"
#include "platform/short_copy.h"

namespace hvq::jet {
namespace {

constexpr uint8_t kIndexPageMarker = 0x01;

// Bytes after the key in each stored entry. Leaf entries carry only the data row pointer.
// Intermediate entries also carry the big-endian child page number that follows it.
uint32_t TrailerSize(bool leaf) {
  return leaf ? kIndexRowPointerSize
              : kIndexRowPointerSize + kIndexChildPointerSize;
}

// The largest shared prefix the header can record. It depends on whether the format stores the
// prefix length in one byte or in two.
uint32_t MaxPrefix(const Format& format) {
  return format.index_prefix_length_size == 1 ? 0xFFu : 0xFFFFu;
}

// Used only in parse error messages; for example, type 5 prints as "0x5".
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// Length of the leading run of equal bytes, bounded by the shorter vector; {1,2,3} and {1,2,9}
// give 2. The tree splitter uses this to estimate how many key bytes the automatic prefix will
// drop from a page.
size_t CommonPrefix(const std::vector<uint8_t>& a,
                    const std::vector<uint8_t>& b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Full entry bytes as stored on a page.
void AppendEntryBytes(const IndexEntry& e, bool leaf,
                      std::vector<uint8_t>* out) {
  // Same order as the on-page layout: key, then row pointer, then the child page on intermediate
  // pages. SortBytes and EntryFromSortBytes rely on the leaf form of this order.
  out->insert(out->end(), e.key.begin(), e.key.end());
  AppendRowPointer(e.data_page, e.data_row, out);
  if (!leaf) {
    uint8_t child[kIndexChildPointerSize];
    StoreU32Be(child, e.child_page);
    out->insert(out->end(), child, child + kIndexChildPointerSize);
  }
}

// The length of the shortest key among packed entries (0 when there are
// none); an entry with no key bytes is refused.
Result<size_t> ShortestKey(const PackedIndexEntries& packed, bool leaf) {
  const size_t trailer = TrailerSize(leaf);
  // Starts at SIZE_MAX so the first entry sets it. With no entries it stays 0, which makes the
  // automatic prefix 0.
  size_t shortest = packed.size() == 0 ? 0 : SIZE_MAX;
  uint32_t begin = 0;
  for (size_t i = 0; i < packed.size(); ++i) {
    // packed.end(i) is the exclusive end offset of entry i in the flat buffer, so entry i spans
    // [end(i-1), end(i)).
    const size_t size = packed.end(i) - begin;
    // An entry no longer than its trailer has no key byte left, and would leave nothing to compare
    // or share.
    if (size <= trailer) {
      return Status::InvalidArgument("index entry " + std::to_string(i) +
                                     " has an empty key");
    }
    shortest = std::min(shortest, size - trailer);
    begin = packed.end(i);
  }
  return shortest;
}

// An explicit prefix length, checked against the entries that must share
// it (every later entry keeps at least one stored byte).
Result<size_t> CheckedPrefix(const Format& format,
                             const PackedIndexEntries& packed,
                             int prefix_length) {
  const size_t count = packed.size();
  if (count == 0) {
    if (prefix_length > 0) {
      return Status::InvalidArgument("prefix on a page without entries");
    }
    return size_t{0};
  }
  // kAutoPrefix is handled by BuildIndexPage before this is called, so any negative value reaching
  // here is refused.
  if (prefix_length < 0 ||
      static_cast<uint32_t>(prefix_length) > MaxPrefix(format)) {
    return Status::InvalidArgument("prefix length out of range");
  }
  const size_t prefix = static_cast<size_t>(prefix_length);
  const uint8_t* flat = packed.data();
  // The first entry stores the prefix in full, so the prefix may equal its length but not exceed
  // it.
  if (prefix > packed.end(0)) {
    return Status::InvalidArgument("prefix longer than the first entry");
  }
  for (size_t i = 1; i < count; ++i) {
    // flat is the start of entry 0 and flat + end(i-1) is the start of entry i. Each later entry
    // must match entry 0's leading bytes and be longer than the prefix. Otherwise nothing would be
    // stored for it, and two mask bits would coincide.
    if (prefix >= packed.end(i) - packed.end(i - 1) ||
        !std::equal(flat, flat + prefix, flat + packed.end(i - 1))) {
      return Status::InvalidArgument("entries do not share the prefix");
    }
  }
  return prefix;
}

// The header of an index page into `out` (a zero-filled page).
void WriteIndexPageHeader(const Format& format, const IndexPage& page,
                          size_t prefix, size_t free_space, uint8_t* out) {
  // The parser takes its leaf flag from this type byte alone.
  out[0] = static_cast<uint8_t>(page.leaf ? PageType::kIndexLeaf
                                          : PageType::kIndexIntermediate);
  out[1] = kIndexPageMarker;
  // The caller passes the entry area size minus the bytes actually stored, so ParseIndexPage's
  // free space check holds for the written page.
  StoreU16Le(&out[format.index_free_space_offset],
             static_cast<uint16_t>(free_space));
  StoreU32Le(&out[format.index_parent_offset], page.parent_page);
  // An offset of 0 means the format has no such field; ParseIndexPage applies the same rule when
  // reading.
  if (format.index_unknown_offset != 0) {
    StoreU32Le(&out[format.index_unknown_offset], page.unknown);
  }
  StoreU32Le(&out[format.index_prev_offset], page.prev_page);
  StoreU32Le(&out[format.index_next_offset], page.next_page);
  StoreU32Le(&out[format.index_tail_offset], page.tail_page);
  // The width of this field varies by format. The narrowing casts cannot lose bits because
  // MaxPrefix already bounds the prefix to the field's width.
  if (format.index_prefix_length_size == 1) {
    out[format.index_prefix_length_offset] = static_cast<uint8_t>(prefix);
  } else {
    StoreU16Le(&out[format.index_prefix_length_offset],
               static_cast<uint16_t>(prefix));
  }
  out[format.index_node_flag_offset] = page.node_flag;
}

}  // namespace

void AppendRowPointer(uint32_t data_page, uint8_t data_row,
                      std::vector<uint8_t>* out) {
  // StoreRowPointer fills a fixed buffer, which is then appended byte by byte.
  uint8_t ptr[kIndexRowPointerSize];
  StoreRowPointer(data_page, data_row, ptr);
  for (uint8_t b : ptr) out->push_back(b);
}

void EntryFromSortBytes(Bytes sort_bytes, IndexEntry* entry) {
  // Inverse of the leaf form of SortBytes: the last pointer bytes hold a u24 big-endian page and
  // then the row, and everything before them is the key. Expects at least the row pointer's bytes.
  const size_t n = sort_bytes.size() - kIndexRowPointerSize;
  entry->key.assign(sort_bytes.begin(), sort_bytes.begin() + n);
  entry->data_page = LoadU24Be(sort_bytes.data() + n);
  entry->data_row = sort_bytes[n + 3];
  // Sort bytes carry no child pointer, so the entry comes back in leaf form.
  entry->child_page = 0;
}

std::vector<uint8_t> IndexEntry::SortBytes() const {
  std::vector<uint8_t> out;
  // Leaf form, so comparing two SortBytes vectors byte by byte gives the same order as
  // CompareIndexEntries.
  AppendEntryBytes(*this, /*leaf=*/true, &out);
  return out;
}

int CompareIndexEntries(const IndexEntry& a, const IndexEntry& b) {
  const size_t n = std::min(a.key.size(), b.key.size());
  if (const int c = CompareBytes(a.key.data(), n, b.key.data(), n); c != 0) {
    return c;
  }
  // A key that is a proper prefix of the other sorts first only if the
  // pointer bytes that follow it say so: compare the full sort bytes
  // (key, then u24 page big-endian and row).
  if (a.key.size() != b.key.size()) {
    uint8_t pa[4], pb[4];
    StoreRowPointer(a.data_page, a.data_row, pa);
    StoreRowPointer(b.data_page, b.data_row, pb);
    auto at = [](const IndexEntry& e, const uint8_t* ptr, size_t i) {
      return i < e.key.size() ? e.key[i] : ptr[i - e.key.size()];
    };
    // Example: a.key {5} and b.key {5,1}. At i=1, a yields its first pointer byte (the high byte
    // of its page) and b yields key byte 1. a sorts first if that page byte is 0, and after b if
    // it is 2.
    const size_t la = a.key.size() + 4, lb = b.key.size() + 4;
    for (size_t i = n; i < std::min(la, lb); ++i) {
      const uint8_t x = at(a, pa, i), y = at(b, pb, i);
      if (x != y) return x < y ? -1 : 1;
    }
    // All compared bytes are equal, so the shorter full sort sequence comes first.
    return la < lb ? -1 : 1;
  }
  // For equal keys, comparing page and then row matches comparing the big-endian pointer bytes,
  // because the page fits in 24 bits.
  if (a.data_page != b.data_page) return a.data_page < b.data_page ? -1 : 1;
  if (a.data_row != b.data_row) return a.data_row < b.data_row ? -1 : 1;
  return 0;
}

uint32_t IndexPageCapacity(const Format& format) {
  uint32_t area = format.page_size - format.index_entries_offset;
  // The mask must also be able to mark the end of the last entry.
  uint32_t mask_bits = format.index_entry_mask_size * 8 - 1;
  return std::min(area, mask_bits);
}

Result<IndexPage> ParseIndexPage(const Format& format, Bytes page,
                                 uint32_t page_number) {
  auto bad = [&](const std::string& what, uint32_t offset) {
    // Each corruption error carries the page number and the byte offset of the offending field.
    return Status::Corruption("index page: " + what, page_number, offset);
  };
  if (page.size() != format.page_size) {
    return bad("page is " + std::to_string(page.size()) + " bytes, expected " +
                   std::to_string(format.page_size),
               0);
  }
  IndexPage out;
  const uint8_t type = page[0];
  if (type == static_cast<uint8_t>(PageType::kIndexLeaf)) {
    out.leaf = true;
  } else if (type == static_cast<uint8_t>(PageType::kIndexIntermediate)) {
    out.leaf = false;
  } else {
    return bad("page type " + Hex(type) + " is not an index page", 0);
  }
  if (page[1] != kIndexPageMarker) {
    return bad("marker byte is " + Hex(page[1]) + ", expected 0x01", 1);
  }
  out.free_space = LoadU16Le(&page[format.index_free_space_offset]);
  out.parent_page = LoadU32Le(&page[format.index_parent_offset]);
  if (format.index_unknown_offset != 0) {
    out.unknown = LoadU32Le(&page[format.index_unknown_offset]);
  }
  out.prev_page = LoadU32Le(&page[format.index_prev_offset]);
  out.next_page = LoadU32Le(&page[format.index_next_offset]);
  out.tail_page = LoadU32Le(&page[format.index_tail_offset]);
  out.prefix_length = format.index_prefix_length_size == 1
                          ? page[format.index_prefix_length_offset]
                          : LoadU16Le(&page[format.index_prefix_length_offset]);
  out.node_flag = page[format.index_node_flag_offset];

  const uint32_t area_start = format.index_entries_offset;
  const uint32_t area_size = format.page_size - area_start;
  const uint32_t trailer = TrailerSize(out.leaf);
  const uint32_t mask_offset = format.index_entry_mask_offset;

  // Entries are contiguous from the start of the area, so each entry begins where the previous one
  // ended.
  uint32_t start = 0;  // of the current entry, relative to the entry area
  // Bit b of mask byte i marks offset i*8+b as the end of an entry. Scanning bits in ascending
  // order yields the entries in offset order.
  for (uint32_t i = 0; i < format.index_entry_mask_size; ++i) {
    const uint8_t bits = page[mask_offset + i];
    if (bits == 0) continue;
    for (uint32_t b = 0; b < 8; ++b) {
      if ((bits & (1u << b)) == 0) continue;
      const uint32_t end = i * 8 + b;
      // An end equal to area_size is allowed: it means the entries fill the whole area.
      if (end > area_size) {
        return bad("entry mask marks offset " + std::to_string(end) +
                       " past the end of the page",
                   mask_offset + i);
      }
      // Also refuses a bit at offset 0, and a bit at or before the previous end.
      if (end <= start) {
        return bad("empty entry in entry mask", mask_offset + i);
      }
      const bool first = out.entries.empty();
      const uint32_t stored = end - start;
      // Only the first entry stores the shared prefix. Later entries omit it and get it back from
      // the first entry's leading bytes.
      const uint32_t shared = first ? 0 : out.prefix_length;
      const uint32_t full = stored + shared;
      // For example, a prefix length of 5 with a first entry of only 3 stored bytes is refused.
      if (first && out.prefix_length > stored) {
        return bad("shared prefix of " + std::to_string(out.prefix_length) +
                       " bytes is longer than the first entry",
                   format.index_prefix_length_offset);
      }
      // Needs at least one key byte plus the row pointer, and on intermediate pages the child
      // pointer too.
      if (full < trailer + 1) {
        return bad("entry of " + std::to_string(full) + " bytes is too short",
                   area_start + start);
      }
      std::vector<uint8_t> bytes;
      bytes.reserve(full);
      if (!first) {
        // entry_offsets[0] is the page offset of the first entry, and its first `shared` bytes are
        // the prefix.
        const uint8_t* p = &page[out.entry_offsets[0]];
        bytes.insert(bytes.end(), p, p + shared);
      }
      const uint8_t* s = &page[area_start + start];
      bytes.insert(bytes.end(), s, s + stored);
      IndexEntry e;
      // The key is everything before the trailer. It is followed by the u24 big-endian page, the
      // row byte and, on intermediate pages, a u32 big-endian child page.
      const uint32_t key_len = full - trailer;
      e.key.assign(bytes.begin(), bytes.begin() + key_len);
      e.data_page = LoadU24Be(&bytes[key_len]);
      e.data_row = bytes[key_len + 3];
      if (!out.leaf) e.child_page = LoadU32Be(&bytes[key_len + 4]);
      out.entries.push_back(std::move(e));
      out.entry_offsets.push_back(area_start + start);
      start = end;
    }
  }
  if (out.entries.empty() && out.prefix_length != 0) {
    return bad("shared prefix on a page without entries",
               format.index_prefix_length_offset);
  }
  // Free space must equal the area minus the end of the last entry. For example, a 4000-byte area
  // whose entries end at 1200 must record 2800.
  const uint32_t expected_free = area_size - start;
  if (out.free_space != expected_free) {
    return bad("free space field says " + std::to_string(out.free_space) +
                   ", entries leave " + std::to_string(expected_free),
               format.index_free_space_offset);
  }
  return out;
}

Result<std::vector<uint8_t>> BuildIndexPage(const Format& format,
                                            const IndexPage& page,
                                            int prefix_length) {
  const bool leaf = page.leaf;
  PackedIndexEntries packed;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < page.entries.size(); ++i) {
    const IndexEntry& e = page.entries[i];
    if (e.key.empty()) {
      return Status::InvalidArgument("index entry " + std::to_string(i) +
                                     " has an empty key");
    }
    if (e.data_page > kIndexMaxDataPage) {
      return Status::InvalidArgument("index entry data page " +
                                     std::to_string(e.data_page) +
                                     " does not fit in 3 bytes");
    }
    if (leaf && e.child_page != 0) {
      return Status::InvalidArgument("leaf entry with a child page");
    }
    // Uses CompareIndexEntries, so a duplicate entry is refused as well as one out of order.
    if (i > 0 && CompareIndexEntries(page.entries[i - 1], e) >= 0) {
      return Status::InvalidArgument(
          "index entries not strictly ascending at " + std::to_string(i));
    }
    bytes.clear();
    AppendEntryBytes(e, leaf, &bytes);
    packed.Append(bytes);
  }
  return BuildIndexPage(format, page, packed, prefix_length);
}

Result<std::vector<uint8_t>> BuildIndexPage(const Format& format,
                                            const IndexPage& page,
                                            const PackedIndexEntries& packed,
                                            int prefix_length) {
  const bool leaf = page.leaf;
  const size_t count = packed.size();
  const uint8_t* flat = packed.data();
  // Also refuses empty keys for callers that pass packed entries directly. The result bounds the
  // automatic prefix.
  HVQ_ASSIGN_OR_RETURN(const size_t shortest, ShortestKey(packed, leaf));
  size_t prefix = 0;
  if (prefix_length == kAutoPrefix) {
    // Entries ascend: whatever the first and the last share, every entry
    // between them shares too. A shared prefix never reaches into an
    // entry's pointer bytes.
    if (count > 1) {
      // packed.end(count - 2) is where the last entry begins.
      const uint8_t* last = flat + packed.end(count - 2);
      size_t common = 0;
      while (common < shortest && flat[common] == last[common]) ++common;
      prefix = std::min<size_t>(common, MaxPrefix(format));
    }
  } else {
    HVQ_ASSIGN_OR_RETURN(prefix, CheckedPrefix(format, packed, prefix_length));
  }

  // Every entry after the first drops the prefix. Three 10-byte entries with a prefix of 4 need 30
  // - 8 = 22 bytes.
  const size_t total =
      packed.bytes_size() - (count == 0 ? 0 : (count - 1) * prefix);
  if (total > IndexPageCapacity(format)) {
    return Status::InvalidArgument(
        "index entries need " + std::to_string(total) +
        " bytes, a page holds " + std::to_string(IndexPageCapacity(format)));
  }

  std::vector<uint8_t> out(format.page_size, 0);
  WriteIndexPageHeader(format, page, prefix,
                       format.page_size - format.index_entries_offset - total,
                       out.data());
  uint8_t* area = out.data() + format.index_entries_offset;
  uint8_t* mask = out.data() + format.index_entry_mask_offset;
  uint32_t pos = 0;
  uint32_t begin = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t skip = i == 0 ? 0 : prefix;
    // Every entry after the first skips the prefix bytes, matching what ParseIndexPage restores
    // from the first entry.
    const uint32_t n = packed.end(i) - begin - static_cast<uint32_t>(skip);
    CopyShort(area + pos, flat + begin + skip, n);
    pos += n;
    // pos is at most total, which is at most the capacity, which is at most 8 × mask size - 1. So
    // the bit always lands inside the mask.
    mask[pos / 8] |= static_cast<uint8_t>(1u << (pos % 8));
    begin = packed.end(i);
  }
  return out;
}

Result<std::vector<IndexEntry>> BuildIntermediateLevel(
    const std::vector<IndexEntry>& children,
    const std::vector<std::pair<size_t, size_t>>& groups,
    const PageAllocator& allocate_page,
    const std::function<Status(IndexPage& page, uint32_t number)>& emit) {
  std::vector<uint32_t> numbers;
  numbers.reserve(groups.size());
  // All numbers are allocated before any page is emitted, so each page can name its previous and
  // next siblings.
  for (size_t g = 0; g < groups.size(); ++g) {
    HVQ_ASSIGN_OR_RETURN(uint32_t n, allocate_page());
    numbers.push_back(n);
  }
  std::vector<IndexEntry> next_level;
  next_level.reserve(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    IndexPage page;
    page.leaf = false;
    page.prev_page = g > 0 ? numbers[g - 1] : 0;
    page.next_page = g + 1 < groups.size() ? numbers[g + 1] : 0;
    const auto [begin, end] = groups[g];
    // A group of one child is stored as an ordinary entry and has no tail page.
    if (end - begin == 1) {
      page.entries.push_back(children[begin]);
    } else {
      // The last child is the tail page and has no stored entry.
      page.entries.assign(children.begin() + begin, children.begin() + end - 1);
      page.tail_page = children[end - 1].child_page;
    }
    HVQ_RETURN_IF_ERROR(emit(page, numbers[g]));
    // The level above indexes this page by its last (largest) child's entry, with the child
    // pointer replaced by this page's number.
    IndexEntry up = children[end - 1];
    up.child_page = numbers[g];
    next_level.push_back(std::move(up));
  }
  return next_level;
}

Result<BuiltIndexTree> BuildIndexTree(const Format& format, uint32_t tdef_page,
                                      const std::vector<IndexEntry>& entries,
                                      const PageAllocator& allocate_page,
                                      int fill_percent) {
  // The fill percent only limits how full leaf pages get; intermediate levels always use the full
  // capacity.
  if (fill_percent < 50 || fill_percent > 100) {
    return Status::InvalidArgument("fill percent must be within 50..100");
  }
  for (size_t i = 1; i < entries.size(); ++i) {
    if (CompareIndexEntries(entries[i - 1], entries[i]) >= 0) {
      return Status::InvalidArgument(
          "index entries not strictly ascending at " + std::to_string(i));
    }
  }
  const uint32_t capacity = IndexPageCapacity(format);

  // Splits `level` into runs [begin, end) that fit one page each. The size
  // of a run is the sum of its full entries less the shared key prefix for
  // every entry after the first, computed the same way BuildIndexPage picks
  // its automatic prefix.
  auto split =
      [&](const std::vector<IndexEntry>& level, bool leaf,
          size_t budget) -> Result<std::vector<std::pair<size_t, size_t>>> {
    std::vector<std::pair<size_t, size_t>> runs;
    const size_t trailer = TrailerSize(leaf);
    size_t begin = 0;
    while (begin < level.size()) {
      // The first entry of a run is stored in full, so a key that cannot fit by itself fails the
      // whole build.
      const size_t first_size = level[begin].key.size() + trailer;
      if (first_size > capacity) {
        return Status::InvalidArgument("index key of " +
                                       std::to_string(level[begin].key.size()) +
                                       " bytes does not fit on a page");
      }
      size_t sum = first_size;
      size_t prefix =
          std::min<size_t>(level[begin].key.size(), MaxPrefix(format));
      size_t end = begin + 1;
      while (end < level.size()) {
        const size_t p =
            std::min(prefix, CommonPrefix(level[begin].key, level[end].key));
        const size_t s = sum + level[end].key.size() + trailer;
        const size_t n = end - begin + 1;
        // For example, with a budget of 100, three 40-byte entries sharing a 10-byte prefix need
        // 120 - 20 = 100 and fit; a fourth entry closes the run.
        if (s - (n - 1) * p > budget) break;
        sum = s;
        prefix = p;
        ++end;
      }
      // Every run holds at least one entry, because end starts at begin + 1.
      runs.emplace_back(begin, end);
      begin = end;
    }
    return runs;
  };

  BuiltIndexTree tree;
  auto emit = [&](IndexPage& page, uint32_t number) -> Status {
    // Every page, leaf or intermediate, gets the table definition page as its parent field.
    page.parent_page = tdef_page;
    page.node_flag = page.leaf ? 0 : 1;
    HVQ_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes,
                         BuildIndexPage(format, page, kAutoPrefix));
    tree.pages.push_back({number, std::move(bytes)});
    return Status::Ok();
  };
  auto allocate = [&](size_t count) -> Result<std::vector<uint32_t>> {
    std::vector<uint32_t> numbers;
    for (size_t i = 0; i < count; ++i) {
      HVQ_ASSIGN_OR_RETURN(uint32_t n, allocate_page());
      numbers.push_back(n);
    }
    return numbers;
  };

  // Leaf level.
  const size_t leaf_budget =
      std::max<size_t>(capacity * static_cast<size_t>(fill_percent) / 100, 1);
  HVQ_ASSIGN_OR_RETURN(auto runs, split(entries, /*leaf=*/true, leaf_budget));
  // With no entries, one empty leaf is still built, so the tree always has a root page.
  if (runs.empty()) runs.emplace_back(0, 0);
  HVQ_ASSIGN_OR_RETURN(std::vector<uint32_t> numbers, allocate(runs.size()));
  // For each page of the current level: its number and the last leaf entry
  // below it, which is what the level above stores for it.
  std::vector<IndexEntry> children;
  for (size_t r = 0; r < runs.size(); ++r) {
    IndexPage page;
    page.leaf = true;
    page.prev_page = r > 0 ? numbers[r - 1] : 0;
    page.next_page = r + 1 < runs.size() ? numbers[r + 1] : 0;
    page.entries.assign(entries.begin() + runs[r].first,
                        entries.begin() + runs[r].second);
    HVQ_RETURN_IF_ERROR(emit(page, numbers[r]));
    // An empty leaf contributes no entry. With no entries the level loop never runs, and that leaf
    // stays the root.
    if (!page.entries.empty()) {
      IndexEntry up = page.entries.back();
      up.child_page = numbers[r];
      children.push_back(std::move(up));
    }
  }
  tree.root_page = numbers[0];

  // Intermediate levels until one page remains.
  while (children.size() > 1) {
    HVQ_ASSIGN_OR_RETURN(auto groups,
                         split(children, /*leaf=*/false, capacity));
    HVQ_ASSIGN_OR_RETURN(children, BuildIntermediateLevel(children, groups,
                                                          allocate_page, emit));
    tree.root_page = children.front().child_page;
  }
  return tree;
}

}  // namespace hvq::jet

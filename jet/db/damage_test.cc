// Damaged files: a table of mutations of real databases, each of which must
// surface as a clean error (a non-OK Status from open or dump, or a problem
// reported by check), never a crash. Run under the sanitizer build too.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jet/db/database.h"
#include "jet/record/data_page.h"
#include "jet/record/long_value.h"
#include "jet/record/row.h"
#include "jet/record/usage_map.h"
#include "jet/testing/core_corpus.h"

namespace hvq::jet {
namespace {

using testing::CorpusDir;
using testing::HaveCorpus;
using testing::ReadFileBytes;

// Opens, reads every table (system ones too) and every row. Returns the
// first error.
Status ReadEverything(std::vector<uint8_t> image) {
  // The image is moved into the database, so the caller's copy is consumed. Any open error, such
  // as a bad header or catalog, returns here before any table is touched.
  HVQ_ASSIGN_OR_RETURN(std::unique_ptr<Database> db,
                       Database::OpenBytes(std::move(image), {}));
  // Passing true includes system tables, so damage that lands in catalog rows is also reached by
  // the scan.
  for (const auto& t : db->Tables(true)) {
    HVQ_ASSIGN_OR_RETURN(TableDef def, db->ReadTableDef(t.tdef_page));
    // The visitor always returns true, so every row is decoded. Only a non-OK status from reading
    // or decoding ends the loop early.
    HVQ_RETURN_IF_ERROR(db->ScanRows(
        def,
        [](const RowLocation&, const std::vector<Value>&) { return true; }));
  }
  // Reached only when every table definition and every row of every table was read without error.
  return Status::Ok();
}

// Facts about a pristine file used to aim mutations.
struct Target {
  // The pristine bytes. Each mutation works on a copy of the whole Target, so damage never carries
  // over from one case to the next.
  std::vector<uint8_t> image;
  uint32_t page_size = 0;
  uint32_t user_tdef = 0;          // a user table's tdef page
  RowPointer owned_map;            // its owned-pages usage map record
  uint32_t data_page = 0;          // one of its data pages with a live row
  size_t lv_ref_offset = 0;        // file offset of a non-inline LV reference
  size_t chain_row_offset = 0;     // file offset of an LV chain row (0 = none)
  uint32_t chain_row_ptr = 0;      // that row's own row pointer
  size_t overflow_row_offset = 0;  // file offset of an overflow pointer row
};

// Aim walks the named table's owned pages and skips any page that fails to parse or is a
// long-value page. The first page with a live row becomes data_page. The first overflow pointer
// row gives overflow_row_offset and is not cracked. Every other live row that is not an overflow
// target is split into column slices. The first non-inline long-value reference found sets
// lv_ref_offset. The first chain reference spanning more than one row sets chain_row_offset and
// chain_row_ptr.
Target Aim(const std::string& rel, const std::string& table) {
  Target t;
  t.image = ReadFileBytes(CorpusDir() + "/" + rel);
  auto db = Database::OpenBytes(t.image, {});
  EXPECT_TRUE(db.ok()) << db.status().ToString();
  PageFile& file = (*db)->pages();
  t.page_size = file.page_size();
  auto def = (*db)->ReadTableDef(table);
  EXPECT_TRUE(def.ok());
  t.user_tdef = def->first_page;
  t.owned_map = def->owned_pages;
  auto pages = OwnedPages(file, *def);
  // The lookups before this loop are only checked with EXPECT_TRUE, so a failed open or definition
  // read is reported as a failure, not as a skip.
  for (uint32_t p : *pages) {
    auto page = file.GetPage(p);
    auto dp = ParseDataPage(file.format(), p, **page);
    if (!dp.ok() || dp->long_value) continue;
    for (size_t r = 0; r < dp->rows.size(); ++r) {
      const RowSlot& s = dp->rows[r];
      if (s.deleted()) continue;
      if (t.data_page == 0) t.data_page = p;
      // The page's absolute file offset. size_t is used before the multiply so page numbers times
      // page size cannot wrap at 32 bits. For example, page 300 with 4096-byte pages starts at
      // 1,228,800.
      size_t base = size_t{p} * t.page_size;
      // Only the first overflow pointer row is recorded. That row is never cracked, because its
      // bytes are a pointer rather than column data.
      if (s.overflow_pointer() && t.overflow_row_offset == 0) {
        t.overflow_row_offset = base + s.start;
        continue;
      }
      if (s.overflow_target()) continue;
      Bytes row = Bytes(**page).subspan(s.start, s.end - s.start);
      auto slices = CrackRow(file.format(), *def, row, p, 0);
      if (!slices.ok()) continue;
      for (const auto& sl : *slices) {
        if (!sl.present || !sl.column->is_long_value()) continue;
        auto ref = ParseLongValueRef(sl.data);
        if (!ref.ok() || ref->kind == LongValueKind::kInline) continue;
        if (t.lv_ref_offset == 0) {
          // The reference's offset within the page is how far the slice's bytes lie past the page
          // buffer's start. Adding base gives the file offset that the long-value mutations write
          // to.
          t.lv_ref_offset = base + (sl.data.data() - (*page)->data());
        }
        auto rows = LongValueRows(file, sl.data);
        // Only chains of more than one row are chosen. The chain-loop mutation later overwrites
        // the first four bytes of this first row with the row's own pointer.
        if (ref->kind == LongValueKind::kChain && rows.ok() &&
            rows->size() > 1 && t.chain_row_offset == 0) {
          RowPointer first = (*rows)[0];
          auto lp = file.GetPage(first.page);
          auto ldp = ParseDataPage(file.format(), first.page, **lp);
          t.chain_row_offset =
              size_t{first.page} * t.page_size + ldp->rows[first.row].start;
          t.chain_row_ptr = first.ToU32();
        }
      }
    }
  }
  return t;
}

// One table entry: a named change to a Target plus the status code and message fragment that
// ReadEverything must produce afterwards.
struct Mutation {
  const char* name;
  // Changes the image; returns false when the target file lacks the
  // structure (the case is then skipped for that file).
  std::function<bool(Target&)> apply;
  StatusCode expect;         // kOk = "any non-OK status"
  const char* message_part;  // "" = any message
};

// Writes v little-endian at byte offset off. Put32 adds no bounds check of its own, so off + 4
// must lie within the image.
void Put32(std::vector<uint8_t>& img, size_t off, uint32_t v) {
  StoreU32Le(img.data() + off, v);
}

// The order of entries matters. The test skips the code and message checks for encrypted files
// from index 4 on, which relies on exactly the first four entries touching only the file size or
// page 0.
std::vector<Mutation> Mutations() {
  return {
      {"truncated to two pages",
       [](Target& t) {
         // Keeps only pages 0 and 1. The expected message part, "at least 3", is checked against
         // the open error this produces.
         t.image.resize(2 * t.page_size);
         return true;
       },
       StatusCode::kCorruption, "at least 3"},
      {"truncated inside a data page",
       [](Target& t) {
         // Cuts the file 100 bytes into data_page, so that page is only partly present.
         t.image.resize(size_t{t.data_page} * t.page_size + 100);
         return true;
       },
       StatusCode::kCorruption, "past the end"},
      {"header version byte says ACE",
       [](Target& t) {
         // Version byte 0x02 must be refused with kNotSupported, not read as another format.
         t.image[kHeaderVersionOffset] = 0x02;
         return true;
       },
       StatusCode::kNotSupported, "ACE"},
      {"header database key flipped (pages decrypt to noise)",
       [](Target& t) {
         // XOR with 0x5A always changes the key byte. Any message is accepted, but the code must
         // be kCorruption.
         t.image[kHeaderDatabaseKeyOffset] ^= 0x5A;
         return true;
       },
       StatusCode::kCorruption, ""},
      {"catalog tdef column count huge",
       [](Target& t) {
         // Page size picks the format: 2048 means Jet 3 and any other size means Jet 4. The count
         // field's offset differs between formats. Page 2 is written as the catalog's table
         // definition.
         const Format& f = FormatFor(t.page_size == 2048 ? JetVersion::kJet3
                                                         : JetVersion::kJet4);
         StoreU16Le(
             t.image.data() + 2 * t.page_size + f.tdef_column_count_offset,
             0xFFFF);
         return true;
       },
       StatusCode::kCorruption, "column count"},
      {"user tdef chain points at itself",
       [](Target& t) {
         // Bytes 4..7 of the user tdef page are pointed back at the page itself. The reader must
         // report a loop rather than follow it forever.
         Put32(t.image, size_t{t.user_tdef} * t.page_size + 4, t.user_tdef);
         return true;
       },
       StatusCode::kCorruption, "loops"},
      {"user tdef chain points past the end",
       [](Target& t) {
         // Points the same four bytes at a page number far past the last page of any corpus file.
         Put32(t.image, size_t{t.user_tdef} * t.page_size + 4, 0x00FFFFF0);
         return true;
       },
       StatusCode::kCorruption, "past the end"},
      {"user tdef page type overwritten",
       [](Target& t) {
         // Overwrites byte 0 of the tdef page with 0x01, which the reader must reject as not a
         // table definition.
         t.image[size_t{t.user_tdef} * t.page_size] = 0x01;
         return true;
       },
       StatusCode::kCorruption, "not a table definition"},
      {"data page row count too large",
       [](Target& t) {
         const Format& f = FormatFor(t.page_size == 2048 ? JetVersion::kJet3
                                                         : JetVersion::kJet4);
         StoreU16Le(t.image.data() + size_t{t.data_page} * t.page_size +
                        f.data_row_count_offset,
                    0x7FFF);
         return true;
       },
       StatusCode::kCorruption, "row count"},
      {"data page row offset inside the header",
       [](Target& t) {
         const Format& f = FormatFor(t.page_size == 2048 ? JetVersion::kJet3
                                                         : JetVersion::kJet4);
         StoreU16Le(t.image.data() + size_t{t.data_page} * t.page_size +
                        f.data_row_table_offset,
                    0x0003);
         return true;
       },
       StatusCode::kCorruption, "bad extent"},
      {"usage map record of unknown type",
       [](Target& t) {
         // Re-opens the pristine image only to find where the owned-pages usage map record starts.
         // Its first byte is then set to 0x07.
         auto db = Database::OpenBytes(t.image, {});
         auto& file = (*db)->pages();
         auto page = file.GetPage(t.owned_map.page);
         auto dp = ParseDataPage(file.format(), t.owned_map.page, **page);
         t.image[size_t{t.owned_map.page} * t.page_size +
                 dp->rows[t.owned_map.row].start] = 0x07;
         return true;
       },
       StatusCode::kCorruption, "usage map"},
      {"long value pointer past the end",
       [](Target& t) {
         // Files without a non-inline long-value reference skip this case, and it does not count
         // toward the applied total.
         if (t.lv_ref_offset == 0) return false;
         // The second word of the reference is set to a location far beyond the end of the file.
         Put32(t.image, t.lv_ref_offset + 4, 0xFFFFF000);
         return true;
       },
       StatusCode::kCorruption, "outside the file"},
      {"long value length beyond the file",
       [](Target& t) {
         if (t.lv_ref_offset == 0) return false;
         uint32_t w = LoadU32Le(t.image.data() + t.lv_ref_offset);
         // Keeps the top two bits of the first word and sets the low 30 bits to their maximum. For
         // example, 0x40000010 becomes 0x7FFFFFFF.
         Put32(t.image, t.lv_ref_offset, (w & 0xC0000000u) | 0x3FFFFFFF);
         return true;
       },
       StatusCode::kCorruption, "long value"},
      {"long value chain loops to itself",
       [](Target& t) {
         if (t.chain_row_offset == 0) return false;
         // Writes the row's own pointer over its first four bytes.
         Put32(t.image, t.chain_row_offset, t.chain_row_ptr);
         return true;
       },
       StatusCode::kCorruption, "loops"},
      {"overflow pointer names itself",
       [](Target& t) {
         if (t.overflow_row_offset == 0) return false;
         // Splits the file offset into a page number and an in-page offset. For example, offset
         // 9000 with 4096-byte pages gives page 2 and in-page offset 808.
         size_t page = t.overflow_row_offset / t.page_size;
         auto db = Database::OpenBytes(t.image, {});
         auto p = (*db)->pages().GetPage(static_cast<uint32_t>(page));
         auto dp =
             ParseDataPage((*db)->format(), static_cast<uint32_t>(page), **p);
         uint8_t row = 0;
         // Finds the slot whose start equals that in-page offset. row stays 0 when no slot
         // matches.
         for (size_t r = 0; r < dp->rows.size(); ++r) {
           if (dp->rows[r].start == t.overflow_row_offset % t.page_size)
             row = r;
         }
         // Byte 0 takes the slot number and bytes 1..3 take the page number as 24-bit
         // little-endian. The pointer thus names its own row, and the reader must stop with an
         // error mentioning "hops".
         t.image[t.overflow_row_offset] = row;
         StoreU24Le(t.image.data() + t.overflow_row_offset + 1,
                    static_cast<uint32_t>(page));
         return true;
       },
       StatusCode::kCorruption, "hops"},
  };
}

TEST(DamageTest, EveryMutationIsACleanError) {
  if (!HaveCorpus()) GTEST_SKIP() << "corpus not found (set HVQ_CORPUS_DIR)";
  struct File {
    const char* path;
    const char* table;
    bool encrypted;  // raw-byte damage decrypts to noise: any error will do
  };
  const File files[] = {
      {"jackcess/test2V2003.mdb", "MSP_PROJECTS", false},   // Jet 4, LV chains
      {"jackcess/test2V1997.mdb", "MSP_PROJECTS", false},   // Jet 3, LV chains
      {"jackcess/overflowTestV2003.mdb", "Table1", false},  // overflow rows
      {"jackcessencrypt/db-enc.mdb", "Table1", true},       // RC4 pages
  };
  // Counts mutations actually applied across all files. There are 15 cases and 4 files, so at most
  // 60 are applied; skipped cases lower the count.
  int applied = 0;
  for (const File& f : files) {
    Target pristine = Aim(f.path, f.table);
    // The truncation and row-count cases write into data_page, so each file must have a live data
    // row.
    ASSERT_NE(pristine.data_page, 0u) << f.path;
    // The pristine file must read cleanly, so any error after a mutation is caused by that
    // mutation.
    ASSERT_TRUE(ReadEverything(pristine.image).ok()) << f.path;
    const std::vector<Mutation> mutations = Mutations();
    for (size_t i = 0; i < mutations.size(); ++i) {
      const Mutation& m = mutations[i];
      SCOPED_TRACE(std::string(f.path) + ": " + m.name);
      // A fresh copy per case keeps mutations from accumulating.
      Target t = pristine;
      if (!m.apply(t)) continue;
      ++applied;
      Status st = ReadEverything(t.image);
      ASSERT_FALSE(st.ok()) << "mutation went unnoticed";
      // The first four cases touch only the size or page 0.
      if (f.encrypted && i >= 4) continue;
      // kOk is the sentinel for "any non-OK code", so only a real code is compared.
      if (m.expect != StatusCode::kOk) {
        EXPECT_EQ(st.code(), m.expect) << st.ToString();
      }
      // find("") returns 0, so an empty message_part accepts any message.
      EXPECT_NE(st.message().find(m.message_part), std::string::npos)
          << st.ToString();
    }
  }
  EXPECT_GE(applied, 50);
}

// Single-byte flips spread over a whole small file: reading
// either succeeds or fails cleanly (the sanitizer build checks "cleanly").
TEST(DamageTest, ByteFlipsNeverCrash) {
  if (!HaveCorpus()) GTEST_SKIP() << "corpus not found (set HVQ_CORPUS_DIR)";
  std::vector<uint8_t> image =
      ReadFileBytes(CorpusDir() + "/jackcess/test2V1997.mdb");
  int failures = 0, runs = 0;
  // Aims for about 600 flips whatever the file size. A 1,200,000-byte file gives stride 2001 and
  // 600 runs. The +1 keeps stride at least 1 for files under 600 bytes.
  const size_t stride = image.size() / 600 + 1;
  for (size_t off = 0; off < image.size(); off += stride) {
    std::vector<uint8_t> copy = image;
    // XOR with 0xFF inverts every bit of the chosen byte.
    copy[off] ^= 0xFF;
    Status st = ReadEverything(std::move(copy));
    ++runs;
    if (!st.ok()) {
      ++failures;
      // Every failure must carry a message, not only a code.
      EXPECT_FALSE(st.message().empty());
    }
  }
  // At least one flip must be detected, so the reader is not simply ignoring the damage.
  EXPECT_GT(failures, 0);
  EXPECT_GT(runs, 100);
}

}  // namespace
}  // namespace hvq::jet

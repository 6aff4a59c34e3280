#include "jet/page/page_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "jet/page/page_writer.h"
#include "jet/testing/core_corpus.h"
#include "platform/testing/temp_dir.h"

namespace hvq::jet {
namespace {

std::vector<uint8_t> Stamp(uint32_t page_size, uint32_t page) {
  std::vector<uint8_t> bytes(page_size);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(page * 31 + i * 3);
  }
  return bytes;
}

// Enough pages that a forward read passes kPrefetchFromBytes and has
// three extents read by the worker, and a part of one more.
uint32_t PagesPastPrefetch(const Format& f) {
  return static_cast<uint32_t>(
      (PageFile::kPrefetchFromBytes + 3 * PageFile::kPrefetchBytes) /
          f.page_size +
      37);
}

struct ReadCase {
  const char* name;
  std::vector<uint32_t> pages;
};

std::vector<ReadCase> ReadCases(uint32_t count) {
  std::vector<ReadCase> cases;
  ReadCase forward{"forward", {}}, backward{"backward", {}};
  for (uint32_t p = 0; p < count; ++p) forward.pages.push_back(p);
  for (uint32_t p = count; p-- > 0;) backward.pages.push_back(p);
  cases.push_back(forward);
  cases.push_back(backward);
  ReadCase runs{"short forward runs from scattered starts", {}};
  std::mt19937 rng(5);
  for (int i = 0; i < 60; ++i) {
    const uint32_t start = rng() % count;
    const uint32_t end = std::min<uint32_t>(count, start + 1 + rng() % 90);
    for (uint32_t p = start; p < end; ++p) runs.pages.push_back(p);
  }
  cases.push_back(runs);
  ReadCase last{"runs into the last page", {count - 3, count - 2, count - 1}};
  cases.push_back(last);
  return cases;
}

// Pages read from a file, in any order, through the cache or not, are the
// pages written (decrypted when the database has a key); reading forward
// takes far fewer calls than pages.
// Writes `count` stamped pages (page 0 a header with database key `key`).
void WriteStampedFile(const std::string& path, JetVersion v, uint32_t key,
                      uint32_t count) {
  const Format& f = FormatFor(v);
  std::vector<uint8_t> header = testing::MakeHeaderPage(v);
  auto h = ParseHeader(header);
  ASSERT_TRUE(h.ok());
  h->database_key = key;
  ASSERT_TRUE(EncodeHeader(*h, header).ok());
  auto w = PageWriter::Create(path, f, key);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->WritePage(0, header).ok());
  for (uint32_t p = 1; p < count; ++p) {
    ASSERT_TRUE((*w)->WritePage(p, Stamp(f.page_size, p)).ok());
  }
  ASSERT_TRUE((*w)->Finish().ok());
}

TEST(PageFileTest, ReadsWhatWasWrittenInAnyOrder) {
  for (JetVersion v : {JetVersion::kJet3, JetVersion::kJet4}) {
    const Format& f = FormatFor(v);
    for (uint32_t key : {0u, 0x0BADCAFEu}) {
      hvq::testing::TempDir dir;
      const std::string path = dir.path() + "db.mdb";
      const uint32_t count = PagesPastPrefetch(f);
      ASSERT_NO_FATAL_FAILURE(WriteStampedFile(path, v, key, count));
      for (const ReadCase& c : ReadCases(count)) {
        SCOPED_TRACE(std::string(c.name) + " key " + std::to_string(key) +
                     " page size " + std::to_string(f.page_size));
        auto file = PageFile::Open(path, /*cache_pages=*/4);
        ASSERT_TRUE(file.ok()) << file.status().ToString();
        ASSERT_EQ((*file)->page_count(), count);
        std::vector<uint8_t> page(f.page_size);
        for (size_t i = 0; i < c.pages.size(); ++i) {
          const uint32_t p = c.pages[i];
          if (p == 0) continue;
          const std::vector<uint8_t> want = Stamp(f.page_size, p);
          if (i % 2 == 0) {
            ASSERT_TRUE((*file)->ReadPage(p, page).ok());
            ASSERT_EQ(page, want) << "page " << p;
          } else {
            auto ref = (*file)->GetPage(p);
            ASSERT_TRUE(ref.ok());
            ASSERT_EQ(**ref, want) << "page " << p;
          }
        }
        if (std::string(c.name) == "forward") {
          EXPECT_LT((*file)->read_calls(), count / 16);
        }
      }
      auto file = PageFile::Open(path);
      ASSERT_TRUE(file.ok());
      std::vector<uint8_t> page(f.page_size);
      EXPECT_EQ((*file)->ReadPage(count, page).code(), StatusCode::kCorruption);
    }
  }
}

// Pages a caller holds keep their bytes while the reads run on (pages
// read ahead, pages leaving the cache and their buffers used again), and
// pages the caller let go are read afresh as they were written.
TEST(PageFileTest, HeldPagesKeepTheirBytesWhileReadsRunOn) {
  for (JetVersion v : {JetVersion::kJet3, JetVersion::kJet4}) {
    const Format& f = FormatFor(v);
    for (uint32_t key : {0u, 0x0BADCAFEu}) {
      SCOPED_TRACE(std::string(f.name) + " key " + std::to_string(key));
      hvq::testing::TempDir dir;
      const std::string path = dir.path() + "db.mdb";
      const uint32_t count = PagesPastPrefetch(f);
      WriteStampedFile(path, v, key, count);
      auto file = PageFile::Open(path, /*cache_pages=*/3);
      ASSERT_TRUE(file.ok()) << file.status().ToString();
      std::map<uint32_t, PageRef> held;
      // Forward twice (the second run reads it all again past the cache),
      // then backward.
      std::vector<uint32_t> order;
      for (int run = 0; run < 2; ++run) {
        for (uint32_t p = 1; p < count; ++p) order.push_back(p);
      }
      for (uint32_t p = count; p-- > 1;) order.push_back(p);
      for (size_t i = 0; i < order.size(); ++i) {
        auto ref = (*file)->GetPage(order[i]);
        ASSERT_TRUE(ref.ok()) << ref.status().ToString();
        ASSERT_EQ(**ref, Stamp(f.page_size, order[i])) << "page " << order[i];
        if (i % 7 == 0) held[order[i]] = *ref;
        if (i % 50 == 0)
          held.erase(held.begin(), held.upper_bound(order[i] / 2));
      }
      for (const auto& [p, ref] : held) {
        EXPECT_EQ(*ref, Stamp(f.page_size, p)) << "held page " << p;
      }
    }
  }
}

// A file cut short after it was opened: reads past the cut are clean
// errors, never stale or foreign bytes, and pages before the cut read back
// as written once read on their own.
TEST(PageFileTest, AFileCutShortAfterOpeningGivesCleanErrors) {
  const Format& f = FormatFor(JetVersion::kJet4);
  const uint32_t large = PagesPastPrefetch(f);
  struct Cut {
    uint32_t count, cut;
  };
  // Read ahead by the caller only; cut inside the extents the worker reads.
  for (const Cut& c : {Cut{300, 150}, Cut{large, large - 300}}) {
    SCOPED_TRACE("cut at " + std::to_string(c.cut) + " of " +
                 std::to_string(c.count));
    hvq::testing::TempDir dir;
    const std::string path = dir.path() + "db.mdb";
    WriteStampedFile(path, JetVersion::kJet4, 0, c.count);
    auto file = PageFile::Open(path, /*cache_pages=*/4);
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(::truncate(path.c_str(), off_t{c.cut} * f.page_size + 100), 0);
    std::vector<uint8_t> page(f.page_size);
    uint32_t failed = 0;
    for (uint32_t p = 1; p < c.count; ++p) {
      const bool get = p % 2 == 0;
      Status st;
      if (get) {
        auto ref = (*file)->GetPage(p);
        st = ref.status();
        if (ref.ok()) page = **ref;
      } else {
        st = (*file)->ReadPage(p, page);
      }
      if (!st.ok()) {
        EXPECT_TRUE(st.code() == StatusCode::kIoError ||
                    st.code() == StatusCode::kCorruption)
            << st.ToString();
        ++failed;
        continue;
      }
      EXPECT_LT(p, c.cut) << "page past the cut read";
      EXPECT_EQ(page, Stamp(f.page_size, p)) << "page " << p;
    }
    EXPECT_GE(failed, c.count - c.cut);
    // Read alone (backward: no read-ahead), the pages before the cut are
    // whole.
    for (uint32_t p = c.cut; p-- > 1;) {
      ASSERT_TRUE((*file)->ReadPage(p, page).ok()) << p;
      EXPECT_EQ(page, Stamp(f.page_size, p)) << "page " << p;
    }
  }
}

// The counters tell pages taken from the file from pages the cache had,
// through a cache of two pages.
TEST(PageFileTest, CountsPagesReadAndCacheHits) {
  const Format& f = FormatFor(JetVersion::kJet4);
  std::vector<uint8_t> image = testing::MakeHeaderPage(JetVersion::kJet4);
  image.resize(size_t{f.page_size} * 5);
  auto file = PageFile::FromBytes(std::move(image), /*cache_pages=*/2);
  ASSERT_TRUE(file.ok()) << file.status().ToString();
  const uint64_t bytes_at_open = (*file)->bytes_read();
  struct Step {
    bool get;  // GetPage, else ReadPage
    uint32_t page;
    uint64_t reads, hits;
  };
  const Step steps[] = {
      {true, 1, 1, 0},   // miss
      {true, 1, 1, 1},   // hit
      {true, 2, 2, 1},   // miss
      {true, 3, 3, 1},   // miss, 1 leaves the cache
      {true, 1, 4, 1},   // miss again
      {true, 3, 4, 2},   // hit
      {false, 3, 5, 2},  // ReadPage bypasses the cache
  };
  std::vector<uint8_t> page(f.page_size);
  for (const Step& s : steps) {
    SCOPED_TRACE("page " + std::to_string(s.page));
    if (s.get) {
      ASSERT_TRUE((*file)->GetPage(s.page).ok());
    } else {
      ASSERT_TRUE((*file)->ReadPage(s.page, page).ok());
    }
    EXPECT_EQ((*file)->pages_read(), s.reads);
    EXPECT_EQ((*file)->cache_hits(), s.hits);
    EXPECT_EQ((*file)->bytes_read() - bytes_at_open, s.reads * f.page_size);
  }
}

}  // namespace
}  // namespace hvq::jet

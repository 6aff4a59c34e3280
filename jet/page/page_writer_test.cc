#include "jet/page/page_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "jet/page/rc4.h"
#include "platform/testing/temp_dir.h"

namespace hvq::jet {
namespace {

// A page whose every byte depends on its number and on which write it was.
std::vector<uint8_t> Stamp(uint32_t page_size, uint32_t page,
                           uint32_t version) {
  std::vector<uint8_t> bytes(page_size);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(page * 7 + version * 13 + i);
  }
  return bytes;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()),
          static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

struct WriteCase {
  const char* name;
  std::vector<uint32_t> pages;  // written in this order, each stamped anew
  // Before write number `forget_at` (or at the end), the pages from
  // `forget_from` on are forgotten.
  size_t forget_at = SIZE_MAX;
  uint32_t forget_from = 0;
};

// The cases are drawn in units of u = kExtentBytes / 4 KiB / 4 pages: a
// window holds 4u Jet 4 pages or 8u Jet 3 pages. Past kThreadFromBytes (one
// Jet 4 window) windows go to the writer's thread, which writes them
// direct: runs of odd Jet 3 pages and single pages show its split between
// direct and page-cache writes.
std::vector<WriteCase> WriteCases() {
  const uint32_t u = PageWriter::kExtentBytes / 4096 / 4;
  std::vector<WriteCase> cases;
  WriteCase forward{"forward over several windows", {}};
  for (uint32_t p = 0; p < 11 * u; ++p) forward.pages.push_back(p);
  cases.push_back(forward);
  WriteCase backward{"backward", {}};
  for (uint32_t p = 10 * u; p-- > 0;) backward.pages.push_back(p);
  cases.push_back(backward);
  // Every 40th page is written after the 30 pages that follow it, as a
  // data page filled while its long values are stored.
  WriteCase lagging{"pages written late", {0}};
  for (uint32_t base = 1; base < 11 * u; base += 40) {
    for (uint32_t p = base + 1; p < base + 31; ++p) lagging.pages.push_back(p);
    lagging.pages.push_back(base);
  }
  cases.push_back(lagging);
  cases.push_back(
      {"sparse with gaps and rewrites",
       {0, 3, 11 * u, 2, 3, 12 * u, 11 * u + 1, 5, 11 * u, 0, 12 * u - 1, 1}});
  WriteCase rewrite{"rewrites of pages already on disk", {}};
  for (uint32_t p = 0; p < 10 * u; ++p) rewrite.pages.push_back(p);
  for (uint32_t p = 0; p < 10 * u; p += 3) rewrite.pages.push_back(p);
  cases.push_back(rewrite);
  // An attempt given up: its pages, on disk and in the window, are gone
  // and the file ends where the pages written after it end.
  WriteCase shorter{"forgotten pages written again, fewer", {}, 11 * u, 5 * u};
  for (uint32_t p = 0; p < 11 * u; ++p) shorter.pages.push_back(p);
  for (uint32_t p = 5 * u; p < 5 * u + 50; ++p) shorter.pages.push_back(p);
  cases.push_back(shorter);
  WriteCase in_window{"forgotten inside the window", {}, 100, 50};
  for (uint32_t p = 0; p < 100; ++p) in_window.pages.push_back(p);
  for (uint32_t p = 50; p < 60; ++p) in_window.pages.push_back(p);
  cases.push_back(in_window);
  WriteCase at_end{"forgotten at the end", {}, 11 * u, 6 * u};
  for (uint32_t p = 0; p < 11 * u; ++p) at_end.pages.push_back(p);
  cases.push_back(at_end);
  // Past the writeback size (8 MiB: 2048 Jet 4 pages) and past three Jet 3
  // windows, then forgotten back below what was handed to the disk, and
  // written again from an odd page.
  WriteCase long_file{
      "long file forgotten below its writeback", {}, 26 * u, 501};
  for (uint32_t p = 0; p < 26 * u; ++p) long_file.pages.push_back(p);
  for (uint32_t p = 501; p < 601; ++p) long_file.pages.push_back(p);
  cases.push_back(long_file);
  return cases;
}

// Whatever the order of writes, the file holds the last version of every
// page (encrypted when a key is set, page 0 never), zeros in the gaps, and
// ReadPage gives back the plain bytes at every step.
TEST(PageWriterTest, FileHoldsTheLastWriteOfEveryPage) {
  for (JetVersion v : {JetVersion::kJet3, JetVersion::kJet4}) {
    const Format& f = FormatFor(v);
    for (uint32_t key : {0u, 0x5EEDF00Du}) {
      for (const WriteCase& c : WriteCases()) {
        SCOPED_TRACE(std::string(c.name) + " key " + std::to_string(key) +
                     " page size " + std::to_string(f.page_size));
        hvq::testing::TempDir dir;
        const std::string path = dir.path() + "out.mdb";
        auto w = PageWriter::Create(path, f, key);
        ASSERT_TRUE(w.ok()) << w.status().ToString();
        std::map<uint32_t, std::vector<uint8_t>> model;
        std::vector<uint8_t> back(f.page_size);
        auto forget = [&] {
          ASSERT_TRUE((*w)->Forget(c.forget_from).ok());
          model.erase(model.lower_bound(c.forget_from), model.end());
          EXPECT_EQ((*w)->page_count(), model.rbegin()->first + 1);
        };
        for (size_t i = 0; i < c.pages.size(); ++i) {
          if (i == c.forget_at) forget();
          const uint32_t p = c.pages[i];
          model[p] = Stamp(f.page_size, p, static_cast<uint32_t>(i));
          ASSERT_TRUE((*w)->WritePage(p, model[p]).ok());
          // The page just written and an older one read back as written
          // (at every fifth write, to keep the test quick).
          if (i % 5 != 0) continue;
          for (uint32_t q : {p, c.pages[i / 2]}) {
            if (model.count(q) == 0) continue;  // forgotten
            ASSERT_TRUE((*w)->ReadPage(q, back).ok());
            ASSERT_EQ(back, model[q]) << "page " << q << " after write " << i;
          }
        }
        if (c.forget_at == c.pages.size()) forget();
        const uint32_t count = model.rbegin()->first + 1;
        EXPECT_EQ((*w)->page_count(), count);
        ASSERT_TRUE((*w)->Finish().ok());
        const std::vector<uint8_t> file = ReadAll(path);
        ASSERT_EQ(file.size(), size_t{count} * f.page_size);
        for (uint32_t p = 0; p < count; ++p) {
          std::vector<uint8_t> want(f.page_size, 0);
          auto it = model.find(p);
          if (it != model.end()) {
            want = it->second;
            if (key != 0 && p != 0) Rc4Apply(PageKey(key, p), want);
          }
          ASSERT_TRUE(std::equal(want.begin(), want.end(),
                                 file.begin() + size_t{p} * f.page_size))
              << "page " << p;
        }
      }
    }
  }
}

TEST(PageWriterTest, RefusesWrongSizesAndUnwrittenPages) {
  const Format& f = FormatFor(JetVersion::kJet4);
  hvq::testing::TempDir dir;
  auto w = PageWriter::Create(dir.path() + "out.mdb", f, 0);
  ASSERT_TRUE(w.ok());
  std::vector<uint8_t> small(f.page_size - 1), page(f.page_size);
  EXPECT_EQ((*w)->WritePage(1, small).code(), StatusCode::kInvalidArgument);
  ASSERT_TRUE((*w)->WritePage(3, page).ok());
  EXPECT_EQ((*w)->ReadPage(4, page).code(), StatusCode::kInvalidArgument);
  EXPECT_EQ((*w)->ReadPage(3, small).code(), StatusCode::kInvalidArgument);
  // A gap below the highest page reads as zeros.
  std::vector<uint8_t> gap(f.page_size, 0xAA);
  ASSERT_TRUE((*w)->ReadPage(1, gap).ok());
  EXPECT_EQ(gap, std::vector<uint8_t>(f.page_size, 0));
}

// Windows the thread writes bypass the page cache, but the caller's
// descriptor comes back as it was given: without O_DIRECT, so that plain
// reads into any buffer work once the writer is done.
TEST(PageWriterTest, TheCallersDescriptorComesBackAsItWasGiven) {
  const Format& f = FormatFor(JetVersion::kJet4);
  hvq::testing::TempDir dir;
  const int fd = ::open((dir.path() + "out.mdb").c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const int flags = ::fcntl(fd, F_GETFL);
  const uint32_t pages =
      (PageWriter::kThreadFromBytes + 3 * PageWriter::kExtentBytes) /
      f.page_size;
  {
    auto w = PageWriter::ForFd(fd, f, 0);
    ASSERT_TRUE(w.ok());
    for (uint32_t p = 0; p < pages; ++p) {
      ASSERT_TRUE((*w)->WritePage(p, Stamp(f.page_size, p, 0)).ok());
    }
    ASSERT_TRUE((*w)->Finish().ok());
  }
  EXPECT_EQ(::fcntl(fd, F_GETFL), flags);
  std::vector<uint8_t> back(f.page_size + 1);
  const uint32_t last = pages - 1;
  ASSERT_EQ(::pread(fd, back.data() + 1, f.page_size,
                    static_cast<off_t>(last) * f.page_size),
            static_cast<ssize_t>(f.page_size));
  EXPECT_EQ(std::vector<uint8_t>(back.begin() + 1, back.end()),
            Stamp(f.page_size, last, 0));
  ::close(fd);
}

// A write that fails on the writer's thread is not lost: whichever call
// waits for the thread next reports it, and so does every call after it,
// Finish included. Once the thread runs (past kThreadFromBytes), the
// descriptor is swapped for a read-only one, so its later writes fail.
TEST(PageWriterTest, AFailedWriteIsReportedByTheNextCallThatWaits) {
  const Format& f = FormatFor(JetVersion::kJet4);
  hvq::testing::TempDir dir;
  const std::string path = dir.path() + "out.mdb";
  const std::string other = dir.path() + "ro.mdb";
  { std::ofstream(other, std::ios::binary).put('\0'); }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const int read_only = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(read_only, 0);
  {
    auto w = PageWriter::ForFd(fd, f, 0);
    ASSERT_TRUE(w.ok());
    const uint32_t window = PageWriter::kExtentBytes / f.page_size;
    const uint32_t threaded = PageWriter::kThreadFromBytes / f.page_size;
    uint32_t p = 0;
    for (; p < threaded + 2 * window; ++p) {
      ASSERT_TRUE((*w)->WritePage(p, Stamp(f.page_size, p, 0)).ok());
    }
    ASSERT_EQ(::dup2(read_only, fd), fd);
    Status st;
    // Two more windows and a page: at least one is written by the thread.
    for (uint32_t end = p + 2 * window; p <= end && st.ok(); ++p) {
      st = (*w)->WritePage(p, Stamp(f.page_size, p, 0));
    }
    std::vector<uint8_t> back(f.page_size);
    if (st.ok()) st = (*w)->ReadPage(0, back);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.ToString().find("cannot write page"), std::string::npos)
        << st.ToString();
    EXPECT_FALSE((*w)->Finish().ok());
  }
  ::close(fd);
  ::close(read_only);
}

}  // namespace
}  // namespace hvq::jet

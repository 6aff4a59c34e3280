/*
 * Tests ParseAttributes against fake file systems. A table of accepted and refused lists runs with
 * only a file probe. FakeTree cases also probe folders and cover folder names holding every known
 * key, folders made so that a second reading passes, readings dropped or refused by file-system
 * checks, and the cap on readings. The probes answer from std::set contents, so each case states
 * exactly which paths exist. AttributeListLength is checked to stop at the empty entry.
 */
#include "driver/attributes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/ascii.h"

namespace hvq::driver {
namespace {

using namespace std::string_literals;

// Mirrors the DriverRequest fields the table compares; uid is not compared. max_scan_rows is
// compared against value_or(-1), so -1 stands for an absent MaxScanRows.
struct Expect {
  RequestKind kind = RequestKind::kCompact;
  std::string source;
  std::string destination;
  std::string sort_order;
  bool encrypt = false;
  std::string password;
  std::string data_directory;
  long max_scan_rows = -1;  // -1: absent
};

// With kOk the parsed request must match `want`; with any other code only the code and a non-empty
// message are checked.
struct Case {
  const char* name;
  std::string list;                // NUL-separated entries
  std::vector<std::string> files;  // existing regular files
  StatusCode code;                 // kOk: `want` holds the result
  Expect want;
};

// "功" in Big5 is A5 5C: its trail byte is '\'.
const std::string kBig5Dir = "/srv/\xa5\x5c\xaf\xe0/";

// Every list uses the "s" literal so its embedded NULs stay in the std::string; a plain literal
// would stop at the first entry. In "semicolons in folder", ";b" has no '=' and "x" is not a known
// key, so COMPACT_DB can end only at ";PWD" or at the entry's end. The longer reading leaves
// ";PWD=" after the last '/' and is dropped.
std::vector<Case> Cases() {
  return {
      {"tool text",
       "COMPACT_DB=/opt/hvq/data.mdb /opt/hvq/data_repair.mdb General;"
       "PWD=pinrok36248153xuvqz;DataDirectory=/opt/hvq/;MaxScanRows=20\0\0"s,
       {"/opt/hvq/data.mdb"},
       StatusCode::kOk,
       {RequestKind::kCompact, "/opt/hvq/data.mdb", "/opt/hvq/data_repair.mdb",
        "General", false, "pinrok36248153xuvqz", "/opt/hvq/", 20}},
      {"blanks in folder",
       "COMPACT_DB=/home/a b/x  y/data.mdb /home/a b/x  y/data_repair.mdb "
       "General;PWD=p;DataDirectory=/home/a b/x  y/;MaxScanRows=20\0\0"s,
       {"/home/a b/x  y/data.mdb"},
       StatusCode::kOk,
       {RequestKind::kCompact, "/home/a b/x  y/data.mdb",
        "/home/a b/x  y/data_repair.mdb", "General", false, "p",
        "/home/a b/x  y/", 20}},
      {"Big5 bytes with backslash trail bytes",
       "COMPACT_DB=" + kBig5Dir + "data.mdb " + kBig5Dir +
           "data_repair.mdb General;PWD=pw;DataDirectory=" + kBig5Dir +
           ";MaxScanRows=20\0\0"s,
       {kBig5Dir + "data.mdb"},
       StatusCode::kOk,
       {RequestKind::kCompact, kBig5Dir + "data.mdb",
        kBig5Dir + "data_repair.mdb", "General", false, "pw", kBig5Dir, 20}},
      {"semicolons in folder",
       "COMPACT_DB=/t/a;b;x=1/data.mdb /t/a;b;x=1/data_repair.mdb General;"
       "PWD=q\0\0"s,
       {"/t/a;b;x=1/data.mdb"},
       StatusCode::kOk,
       {RequestKind::kCompact, "/t/a;b;x=1/data.mdb",
        "/t/a;b;x=1/data_repair.mdb", "General", false, "q"}},
      {"quoted paths, sort order and ENCRYPT",
       "COMPACT_DB=\"/a b/x.mdb\" \"/a b/y General.mdb\" general encrypt\0\0"s,
       {},
       StatusCode::kOk,
       {RequestKind::kCompact, "/a b/x.mdb", "/a b/y General.mdb", "General",
        true}},
      {"no sort order, trailing blanks, lower-case keys, split entries",
       "compact_db=/t/x.mdb /t/out dir/y.mdb  \0pwd=a;b\0maxscanrows=8\0\0"s,
       {"/t/x.mdb"},
       StatusCode::kOk,
       {RequestKind::kCompact, "/t/x.mdb", "/t/out dir/y.mdb", "", false, "a;b",
        "", 8}},
      {"multi-word sort order",
       "COMPACT_DB=/t/x.mdb /t/y.mdb Chinese Stroke Count\0\0"s,
       {"/t/x.mdb"},
       StatusCode::kOk,
       {RequestKind::kCompact, "/t/x.mdb", "/t/y.mdb", "Chinese Stroke Count"}},
      {"repair with semicolon in path",
       "REPAIR_DB=/t/a;b.mdb;PWD=z\0\0"s,
       {"/t/a;b.mdb"},
       StatusCode::kOk,
       {RequestKind::kRepair, "/t/a;b.mdb", "", "", false, "z"}},
      {"ambiguous split",
       "COMPACT_DB=/t/a b.mdb /t/out.mdb\0\0"s,
       {"/t/a", "/t/a b.mdb"},
       StatusCode::kInvalidArgument,
       {}},
      {"source missing",
       "COMPACT_DB=/t/x.mdb /t/y.mdb General\0\0"s,
       {},
       StatusCode::kNotFound,
       {}},
      {"no destination",
       "COMPACT_DB=/t/x.mdb;PWD=a\0\0"s,
       {"/t/x.mdb"},
       StatusCode::kInvalidArgument,
       {}},
      {"only a sort order after the source",
       "COMPACT_DB=\"/t/x.mdb\" General\0\0"s,
       {"/t/x.mdb"},
       StatusCode::kInvalidArgument,
       {}},
      {"unterminated quote",
       "COMPACT_DB=\"/t/x.mdb /t/y.mdb\0\0"s,
       {},
       StatusCode::kInvalidArgument,
       {}},
      {"create request",
       "CREATE_DB=/t/new.mdb General\0\0"s,
       {},
       StatusCode::kNotSupported,
       {}},
      {"data source setup without a request",
       "DSN=x\0DBQ=/t/x.mdb\0\0"s,
       {"/t/x.mdb"},
       StatusCode::kNotSupported,
       {}},
      {"two requests",
       "COMPACT_DB=/t/x.mdb /t/y.mdb\0REPAIR_DB=/t/x.mdb\0\0"s,
       {"/t/x.mdb"},
       StatusCode::kInvalidArgument,
       {}},
      {"bad scan-row count",
       "COMPACT_DB=/t/x.mdb /t/y.mdb;MaxScanRows=many\0\0"s,
       {"/t/x.mdb"},
       StatusCode::kInvalidArgument,
       {}},
      {"attribute without '='",
       "COMPACT_DB=/t/x.mdb /t/y.mdb\0garbage\0\0"s,
       {"/t/x.mdb"},
       StatusCode::kInvalidArgument,
       {}},
      {"empty list", "\0"s, {}, StatusCode::kNotSupported, {}},
  };
}

// No folder probe is passed here, so Check skips the destination-folder test and only file
// existence, structure and DataDirectory are exercised.
TEST(ParseAttributes, Table) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Only the paths listed in the case count as existing files; any other probe answers false.
    std::set<std::string> files(c.files.begin(), c.files.end());
    std::vector<std::string> probed;
    auto probe = [&](const std::string& p) {
      probed.push_back(p);
      return files.count(p) > 0;
    };
    // The std::string converts to a string_view over its full size, NULs included.
    Result<DriverRequest> r = ParseAttributes(c.list, probe);
    ASSERT_EQ(r.status().code(), c.code) << r.status().ToString();
    // Failing cases need only a code and some message; their wording is checked in
    // ErrorsNameTheProblem.
    if (c.code != StatusCode::kOk) {
      EXPECT_FALSE(r.status().message().empty());
      continue;
    }
    EXPECT_EQ(r->kind, c.want.kind);
    EXPECT_EQ(r->source, c.want.source);
    EXPECT_EQ(r->destination, c.want.destination);
    EXPECT_EQ(r->sort_order, c.want.sort_order);
    EXPECT_EQ(r->encrypt, c.want.encrypt);
    EXPECT_EQ(r->password, c.want.password);
    EXPECT_EQ(r->data_directory, c.want.data_directory);
    EXPECT_EQ(r->max_scan_rows.value_or(-1), c.want.max_scan_rows);
  }
}

// With a probe that never finds a file, no split exists and the NotFound message quotes the
// unsplit value "/t/x.mdb /t/y.mdb". The second list splits both after "/t/a" and after "/t/a
// b.mdb", and both pass without a folder probe, so the message must say "ambiguous" and suggest
// quotes.
TEST(ParseAttributes, ErrorsNameTheProblem) {
  auto none = [](const std::string&) { return false; };
  Result<DriverRequest> r =
      ParseAttributes("COMPACT_DB=/t/x.mdb /t/y.mdb\0\0"s, none);
  EXPECT_NE(r.status().message().find("/t/x.mdb /t/y.mdb"), std::string::npos)
      << r.status().message();
  std::set<std::string> files = {"/t/a", "/t/a b.mdb"};
  r = ParseAttributes("COMPACT_DB=/t/a b.mdb /t/o.mdb\0\0"s,
                      [&](const std::string& p) { return files.count(p) > 0; });
  EXPECT_NE(r.status().message().find("ambiguous"), std::string::npos);
  EXPECT_NE(r.status().message().find("quotes"), std::string::npos);
}

// The text the repair tool hands over for program folder `f`.
std::string ToolText(const std::string& f) {
  // The folder `f` appears three times: in the source, in the destination and as the DataDirectory
  // value. Every ";KEY=" inside it is therefore a candidate cut point in three places.
  return "COMPACT_DB=" + f + "data.mdb " + f +
         "data_repair.mdb General;PWD=pinrok36248153xuvqz;DataDirectory=" + f +
         ";MaxScanRows=20\0\0"s;
}

// A file system holding `files` and, as folders, every folder above them.
struct FakeTree {
  // The paths IsFile answers true for; IsFolder also derives folders from them.
  std::set<std::string> files;
  // Folders that exist without holding any listed file; tests use them to make an otherwise
  // failing reading pass.
  std::set<std::string> extra_folders;
  bool IsFile(const std::string& p) const { return files.count(p) > 0; }
  // A path counts as a folder when it ends in '/' and is a strict prefix of a listed file. With
  // the file "/h/a;PWD=b/data.mdb", both "/h/" and "/h/a;PWD=b/" are folders.
  bool IsFolder(const std::string& p) const {
    if (extra_folders.count(p) > 0) return true;
    for (const std::string& f : files) {
      if (p.size() < f.size() && p.back() == '/' &&
          f.compare(0, p.size(), p) == 0) {
        return true;
      }
    }
    return false;
  }
  // Passing both probes turns on Check's destination-folder test, unlike the Table test.
  Result<DriverRequest> Parse(const std::string& list) const {
    return ParseAttributes(
        list, [this](const std::string& p) { return IsFile(p); },
        [this](const std::string& p) { return IsFolder(p); });
  }
};

// Folder names holding ";KEY=" for every key the reader knows, in upper
// and lower case: the request must read exactly as the tool meant it.
TEST(ParseAttributes, FolderNamesHoldingKeys) {
  // Each "{}" is replaced by the key. The shapes place it with blanks around it, as the whole
  // folder name, before a '/' that looks like an absolute path, twice in one name, and before a
  // real PWD.
  const std::vector<std::string> shapes = {
      "/h/a;{}=b/",   "/h/;{}=/",          "/h/x;{}=/tmp/y/",   "/h/a ;{}=b/",
      "/h/a; {} =b/", "/h/p;{}=1;{}=2/q/", "/h/a;{}=b/c;PWD=d/"};
  // Counts the combinations actually run, so the final check proves that no loop was skipped.
  size_t checked = 0;
  for (std::string_view known : KnownAttributeKeys()) {
    // Keys are compared without regard to case, so the lower-case spelling must be caught as a cut
    // point too.
    for (bool lower : {false, true}) {
      std::string key(known);
      if (lower) {
        key = AsciiLower(key);
      }
      for (const std::string& shape : shapes) {
        std::string folder;
        // Copies the shape and writes the key for '{' while dropping '}'. For PWD, "/h/a;{}=b/"
        // becomes "/h/a;PWD=b/".
        for (char c : shape) {
          if (c == '{') {
            folder += key;
          } else if (c != '}') {
            folder += c;
          }
        }
        SCOPED_TRACE(folder);
        FakeTree tree;
        // Only the source exists; the destination folder exists through IsFolder because it is the
        // source's folder.
        tree.files = {folder + "data.mdb"};
        Result<DriverRequest> r = tree.Parse(ToolText(folder));
        ASSERT_TRUE(r.ok()) << r.status().ToString();
        EXPECT_EQ(r->kind, RequestKind::kCompact);
        EXPECT_EQ(r->source, folder + "data.mdb");
        EXPECT_EQ(r->destination, folder + "data_repair.mdb");
        EXPECT_EQ(r->sort_order, "General");
        EXPECT_EQ(r->password, "pinrok36248153xuvqz");
        EXPECT_EQ(r->data_directory, folder);
        EXPECT_EQ(r->max_scan_rows.value_or(-1), 20);
        ++checked;
      }
    }
  }
  // 34 known keys times 2 spellings times 7 shapes gives 476 runs.
  EXPECT_EQ(checked, KnownAttributeKeys().size() * 2 * shapes.size());
}

// Where a folder is made so that a second reading passes every check too,
// the request is refused; it never picks a reading that writes elsewhere.
TEST(ParseAttributes, CraftedSecondReadingIsRefused) {
  // Each case pairs a list with a tree whose extra folder makes a second reading pass every check.
  struct Case {
    const char* name;
    std::string list;
    FakeTree tree;
  };
  const std::string f = "/h/a;PWD=b/";
  // In the first case the extra folder is the folder part of a destination that runs on to
  // ";DataDirectory=/h/a". The reading that ends COMPACT_DB at the ";PWD=b/" inside the
  // DataDirectory value therefore passes, with PWD "b/". In the second case, splitting after the
  // file "/h/a" leaves the destination "b.mdb /h/c.mdb", whose folder "b.mdb /h/" is made to
  // exist.
  const std::vector<Case> cases = {
      {"destination swallowing the password",
       ToolText(f),
       {{f + "data.mdb"},
        {f + "data_repair.mdb General;PWD=pinrok36248153xuvqz;"
             "DataDirectory=/h/"}}},
      {"source split at two blanks",
       "COMPACT_DB=/h/a b.mdb /h/c.mdb\0\0"s,
       {{"/h/a", "/h/a b.mdb"}, {"b.mdb /h/"}}},
  };
  // Both readings pass and differ, so Run must refuse with the ambiguity error rather than pick
  // one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DriverRequest> r = c.tree.Parse(c.list);
    EXPECT_EQ(r.status().code(), StatusCode::kInvalidArgument);
    EXPECT_NE(r.status().message().find("ambiguous"), std::string::npos)
        << r.status().message();
  }
}

// Readings that fail a check are dropped; the one left is taken, and with
// none left the furthest reading's error is told.
TEST(ParseAttributes, ChecksAgainstTheFileSystem) {
  struct Case {
    const char* name;
    std::string list;
    FakeTree tree;
    StatusCode code;
    const char* source;       // when kOk
    const char* destination;  // when kOk
  };
  // The first case passes because the split after "/h/a" has no folder "b.mdb /h/" and is dropped.
  // "/h" as DataDirectory gets its '/' appended and matches "/h/". "/h/out/" is refused for its
  // trailing '/' even though that folder exists. PWD twice fails in ReadValues.
  const std::vector<Case> cases = {
      {"split whose destination folder is missing is dropped",
       "COMPACT_DB=/h/a b.mdb /h/c.mdb\0\0"s,
       {{"/h/a", "/h/a b.mdb"}, {}},
       StatusCode::kOk,
       "/h/a b.mdb",
       "/h/c.mdb"},
      {"destination folder missing",
       "COMPACT_DB=/h/x.mdb /nowhere/y.mdb\0\0"s,
       {{"/h/x.mdb"}, {}},
       StatusCode::kNotFound,
       nullptr,
       nullptr},
      {"DataDirectory elsewhere",
       "COMPACT_DB=/h/x.mdb /h/y.mdb;DataDirectory=/tmp/\0\0"s,
       {{"/h/x.mdb"}, {}},
       StatusCode::kInvalidArgument,
       nullptr,
       nullptr},
      {"DataDirectory without its trailing slash",
       "COMPACT_DB=/h/x.mdb /h/y.mdb;DataDirectory=/h\0\0"s,
       {{"/h/x.mdb"}, {}},
       StatusCode::kOk,
       "/h/x.mdb",
       "/h/y.mdb"},
      {"destination is a folder",
       "COMPACT_DB=/h/x.mdb /h/out/\0\0"s,
       {{"/h/x.mdb"}, {"/h/out/"}},
       StatusCode::kInvalidArgument,
       nullptr,
       nullptr},
      {"key given twice",
       "COMPACT_DB=/h/x.mdb /h/y.mdb;PWD=a;PWD=b\0\0"s,
       {{"/h/x.mdb"}, {}},
       StatusCode::kInvalidArgument,
       nullptr,
       nullptr},
      {"repair of a missing file",
       "REPAIR_DB=/h/none.mdb\0\0"s,
       {{"/h/x.mdb"}, {}},
       StatusCode::kNotFound,
       nullptr,
       nullptr},
  };
  // Failing cases check only the code, which for several readings is the error of the one that got
  // furthest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DriverRequest> r = c.tree.Parse(c.list);
    ASSERT_EQ(r.status().code(), c.code) << r.status().ToString();
    if (c.code != StatusCode::kOk) continue;
    EXPECT_EQ(r->source, c.source);
    EXPECT_EQ(r->destination, c.destination);
  }
}

// So many ";KEY=" sequences that reading them all would take too long.
TEST(ParseAttributes, RefusesTooManyReadings) {
  // Each "a;DataDirectory=<i>/" segment is a cut point for the path values. With 12 segments
  // appearing in the source, the destination and the DataDirectory value, the readings multiply
  // past the cap of 4096.
  std::string folder = "/h/";
  for (int i = 0; i < 12; ++i) {
    folder += "a;DataDirectory=" + std::to_string(i) + "/";
  }
  FakeTree tree;
  tree.files = {folder + "data.mdb"};
  Result<DriverRequest> r = tree.Parse(ToolText(folder));
  EXPECT_EQ(r.status().code(), StatusCode::kInvalidArgument);
  EXPECT_NE(r.status().message().find("too many"), std::string::npos)
      << r.status().ToString();
}

// For "a=1\0b=2\0\0garbage", the entries end at 3 and 7, the empty entry's NUL sits at 8, and the
// length is 9; "garbage" is never read.
TEST(AttributeListLength, StopsAtTheEmptyEntry) {
  EXPECT_EQ(AttributeListLength(nullptr), 0u);
  EXPECT_EQ(AttributeListLength("\0"), 1u);
  EXPECT_EQ(AttributeListLength("a=1\0b=2\0\0garbage"), 9u);
  // tool.size() counts both trailing NULs because of the "s" literal, matching the length that
  // includes the empty entry's NUL.
  const std::string tool = "COMPACT_DB=/x/data.mdb /x/y.mdb\0\0"s;
  EXPECT_EQ(AttributeListLength(tool.c_str()), tool.size());
}

}  // namespace
}  // namespace hvq::driver

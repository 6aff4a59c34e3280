// Parsing of the setup library's attribute list; see attributes.h for the
// grammar.
#include "driver/attributes.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/file_ops.h"

namespace hvq::driver {
namespace {

// Only space and tab count as blanks; EvaluateCompact splits the source from the destination on a
// space alone.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// The cast to unsigned char keeps bytes at or above 0x80, such as Big5 lead bytes, from reaching
// isalpha as negative values, which is undefined behavior.
bool IsKeyStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool IsKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Needs a blank just before the word, so "y.mdb General" matches "General" while "General" alone
// and "xGeneral" do not. ParseDestination covers the bare word after a quoted path separately.
bool EndsWithWordIgnoreCase(std::string_view text, std::string_view word) {
  if (text.size() <= word.size()) return false;
  std::string_view tail = text.substr(text.size() - word.size());
  return IsBlank(text[text.size() - word.size() - 1]) &&
         EqualsIgnoreAsciiCase(tail, word);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The collating orders a compaction request may name.
constexpr std::array<std::string_view, 22> kSortOrders = {
    "General",
    "Traditional Spanish",
    "Dutch",
    "Swedish/Finnish",
    "Norwegian/Danish",
    "Icelandic",
    "Czech",
    "Hungarian",
    "Polish",
    "Russian",
    "Turkish",
    "Arabic",
    "Hebrew",
    "Greek",
    "Thai",
    "Japanese",
    "Chinese Punctuation",
    "Chinese Stroke Count",
    "Korean",
    "Slovenian",
    "Chinese Stroke",
    "Traditional Chinese"};

// A reading holding any of these is refused with NotSupported at the request stage, so that error
// outranks structural errors from other readings.
constexpr std::array<std::string_view, 5> kCreateRequests = {
    "CREATE_DB", "CREATE_V2DB", "CREATE_SYSDB", "CREATE_V2SYSDB",
    "COMPACT_V2DB"};

// Keys that end a path value when they follow a ';'. Other `;x=` text is
// taken as part of the path.
constexpr std::array<std::string_view, 34> kKnownKeys = {"COMPACT_DB",
                                                         "REPAIR_DB",
                                                         "CREATE_DB",
                                                         "CREATE_V2DB",
                                                         "CREATE_SYSDB",
                                                         "CREATE_V2SYSDB",
                                                         "COMPACT_V2DB",
                                                         "PWD",
                                                         "UID",
                                                         "DataDirectory",
                                                         "MaxScanRows",
                                                         "DSN",
                                                         "DBQ",
                                                         "DRIVER",
                                                         "Description",
                                                         "DefaultDir",
                                                         "DriverId",
                                                         "FIL",
                                                         "SystemDB",
                                                         "PageTimeout",
                                                         "Threads",
                                                         "ReadOnly",
                                                         "Exclusive",
                                                         "UserCommitSync",
                                                         "ImplicitCommitSync",
                                                         "MaxBufferSize",
                                                         "SafeTransactions",
                                                         "ExtendedAnsiSQL",
                                                         "Statistics",
                                                         "FileType",
                                                         "JetIniPath",
                                                         "Deleted",
                                                         "DATABASE",
                                                         "COLLATINGSEQUENCE"};

// True when `entry` at `pos` starts another attribute: optional blanks, a
// key, optional blanks, '='. With `known_only` the key must be one of
// kKnownKeys.
bool StartsAttribute(std::string_view entry, size_t pos, bool known_only) {
  while (pos < entry.size() && IsBlank(entry[pos])) ++pos;
  // Keys must start with a letter or '_', so text like ";1=" never starts an attribute.
  if (pos >= entry.size() || !IsKeyStart(entry[pos])) return false;
  size_t key_start = pos;
  while (pos < entry.size() && IsKeyChar(entry[pos])) ++pos;
  std::string_view key = entry.substr(key_start, pos - key_start);
  while (pos < entry.size() && IsBlank(entry[pos])) ++pos;
  // The key and its blanks must be followed by '='. In "a;b.mdb", the '.' ends the key "b" before
  // any '=', so the ';' is kept as part of the text.
  if (pos >= entry.size() || entry[pos] != '=') return false;
  // Without known_only any identifier key counts, which is how ValueEnd ends plain values.
  if (!known_only) return true;
  for (std::string_view known : kKnownKeys) {
    if (EqualsIgnoreAsciiCase(key, known)) return true;
  }
  return false;
}

// True when nothing but blanks follows `pos`.
bool OnlyBlanksFrom(std::string_view entry, size_t pos) {
  // An empty tail, with pos at or past the end, counts as only blanks, so a trailing ';' ends a
  // value.
  for (; pos < entry.size(); ++pos) {
    if (!IsBlank(entry[pos])) return false;
  }
  return true;
}

// The end of the value that starts at `from`: the first ';' that starts
// another attribute (of a known key, for paths) or is followed by blanks
// only, else the entry's end.
size_t ValueEnd(std::string_view entry, size_t from, bool is_path) {
  // For "PWD=a;b;UID=c" the ';' before "b" is skipped because "b" has no '=', so the PWD value is
  // "a;b". The value ends at ";UID=".
  for (size_t i = from; i < entry.size(); ++i) {
    if (entry[i] == ';' && (StartsAttribute(entry, i + 1, is_path) ||
                            OnlyBlanksFrom(entry, i + 1))) {
      return i;
    }
  }
  return entry.size();
}

// Reads a double-quoted path at `pos` (which holds '"'); sets `end` past the
// closing quote.
Result<std::string> ReadQuoted(std::string_view entry, size_t pos,
                               size_t* end) {
  // There is no escape: the next '"' closes the path. For "\"/a b/x.mdb\" y" at pos 0, close is
  // 11, the path is "/a b/x.mdb" and *end becomes 12.
  size_t close = entry.find('"', pos + 1);
  if (close == std::string_view::npos) {
    return Status::InvalidArgument("unterminated quoted path in \"" +
                                   std::string(entry.substr(pos)) + "\"");
  }
  *end = close + 1;
  return std::string(entry.substr(pos + 1, close - pos - 1));
}

// Splits the destination part "<dst>[ <sort order>][ ENCRYPT]".
Status ParseDestination(std::string_view text, DriverRequest* req) {
  // Blanks around the destination come from the split and from the entry's end; trimming them
  // first lets the trailing-word checks see the last word.
  text = TrimBlanks(text);
  size_t quoted_end = 0;
  std::string quoted;
  bool is_quoted = !text.empty() && text.front() == '"';
  if (is_quoted) {
    HVQ_ASSIGN_OR_RETURN(quoted, ReadQuoted(text, 0, &quoted_end));
  }
  // Trailing words are looked for only after a quoted path.
  std::string_view rest = is_quoted ? text.substr(quoted_end) : text;
  // ENCRYPT is stripped before the sort order, so it must be the last word, as in "y.mdb General
  // ENCRYPT"; 7 is the length of "ENCRYPT".
  if (EndsWithWordIgnoreCase(rest, "ENCRYPT")) {
    req->encrypt = true;
    rest = TrimBlanks(rest.substr(0, rest.size() - 7));
  }
  // The first matching order wins, and the table's spelling is stored, so "general" becomes
  // "General". After a quoted path and a stripped ENCRYPT, " general encrypt" is trimmed to
  // "general" with no blank before it. The equality test catches that case.
  for (std::string_view order : kSortOrders) {
    if (EndsWithWordIgnoreCase(rest, order) ||
        (is_quoted && EqualsIgnoreAsciiCase(TrimBlanks(rest), order))) {
      req->sort_order = std::string(order);
      rest = TrimBlanks(rest.substr(0, rest.size() - order.size()));
      break;
    }
  }
  // After a quoted path only the words already removed may follow; anything else is an error
  // rather than part of the path.
  if (is_quoted) {
    if (!TrimBlanks(rest).empty()) {
      return Status::InvalidArgument(
          "unexpected text after the destination: \"" + std::string(rest) +
          "\"");
    }
    req->destination = quoted;
  } else {
    req->destination = std::string(rest);
  }
  // A destination made only of a sort order or ENCRYPT means those words were the whole remaining
  // text. Unquoted "General" is refused, while a quoted "\"General\"" is accepted as a file name.
  bool only_words = req->destination.empty() ||
                    EqualsIgnoreAsciiCase(req->destination, "ENCRYPT");
  for (std::string_view order : kSortOrders) {
    only_words = only_words || EqualsIgnoreAsciiCase(req->destination, order);
  }
  if (req->destination.empty() || (only_words && !is_quoted)) {
    return Status::InvalidArgument("COMPACT_DB names no destination file");
  }
  // This also drops the reading whose unquoted COMPACT_DB value runs through
  // ";DataDirectory=/opt/hvq/", since that destination ends in '/'.
  if (req->destination.back() == '/') {
    return Status::InvalidArgument("the COMPACT_DB destination \"" +
                                   req->destination +
                                   "\" is a folder, not a file");
  }
  return Status::Ok();
}

// Keys whose values are paths that the request uses: such a value may run
// past a ';' that introduces another key, since folder names may hold that
// text. Values of other keys, ignored or not paths, end at the first one.
constexpr std::array<std::string_view, 3> kPathKeys = {
    "COMPACT_DB", "REPAIR_DB", "DataDirectory"};

bool IsOneOf(std::string_view key, std::span<const std::string_view> keys) {
  for (std::string_view k : keys) {
    if (EqualsIgnoreAsciiCase(key, k)) return true;
  }
  return false;
}

// Where a path value starting at `from` may end: at each ';' introducing a
// known key, and at the entry's end (or a final ';' with only blanks after).
std::vector<size_t> PathEnds(std::string_view entry, size_t from) {
  // hard_end is the first ';' followed only by blanks, or else the entry's end; no cut is offered
  // past it.
  size_t hard_end = entry.size();
  for (size_t i = from; i < entry.size(); ++i) {
    if (entry[i] == ';' && OnlyBlanksFrom(entry, i + 1)) {
      hard_end = i;
      break;
    }
  }
  std::vector<size_t> ends;
  // Candidate ends come in ascending order. For "REPAIR_DB=/t/a;b.mdb;PWD=z" they are 20, the
  // ";PWD", and 26, the end; ";b.mdb" offers none.
  for (size_t i = from; i < hard_end; ++i) {
    if (entry[i] == ';' && StartsAttribute(entry, i + 1, true)) {
      ends.push_back(i);
    }
  }
  ends.push_back(hard_end);
  return ends;
}

// A ";KEY=" inside a path value may only lie in its folder part.
bool KeysOnlyInFolderPart(std::string_view value) {
  // Only the text after the last '/' is searched. For "/t/a;b.mdb;PWD=z" that is "a;b.mdb;PWD=z",
  // which holds ";PWD=", so the reading that swallows PWD is dropped.
  size_t slash = value.rfind('/');
  size_t from = slash == std::string_view::npos ? 0 : slash + 1;
  for (size_t i = from; i < value.size(); ++i) {
    if (value[i] == ';' && StartsAttribute(value, i + 1, true)) return false;
  }
  return true;
}

// key and value are views into Reader::entries_, which are views into the caller's list; they stay
// valid only during ParseAttributes.
struct Attribute {
  std::string_view key;
  std::string_view value;
};

// How far a reading got before it failed; the furthest one's error is the
// one reported when no reading holds.
enum class Stage { kStructure = 0, kRequest = 1, kCrossCheck = 2 };

// Readings that differ only in ignored keys or in where an unused text was cut yield equal
// requests, and Check counts them once, so they do not make the result ambiguous.
bool SameRequest(const DriverRequest& a, const DriverRequest& b) {
  return a.kind == b.kind && a.source == b.source &&
         a.destination == b.destination && a.sort_order == b.sort_order &&
         a.encrypt == b.encrypt && a.password == b.password && a.uid == b.uid &&
         a.data_directory == b.data_directory &&
         a.max_scan_rows == b.max_scan_rows;
}

// Tries every reading of an attribute list (see attributes.h).
class Reader {
 public:
  // The probes are held by reference and must outlive the Reader; ParseAttributes builds it as a
  // temporary and runs it at once.
  Reader(std::vector<std::string_view> entries, const FileProbe& is_file,
         const FileProbe& is_folder)
      : entries_(std::move(entries)),
        is_file_(is_file),
        is_folder_(is_folder) {}

  // Returns the one distinct request found, an ambiguity or too-many error, or the error of the
  // reading that got furthest.
  Result<DriverRequest> Run();

 private:
  // More readings than this are refused rather than tried.
  static constexpr size_t kMaxReadings = 4096;

  // Enumerates every cut of the entries depth-first, building each reading in current_ and
  // evaluating it when all entries are consumed.
  void Cut(size_t entry_index, size_t pos);
  void Evaluate();
  Status ReadValues(DriverRequest* req, std::string_view* request_key,
                    std::string_view* request_value, Stage* stage);
  void EvaluateCompact(const DriverRequest& base, std::string_view value);
  void EvaluateRepair(DriverRequest req, std::string_view value);
  void Check(const DriverRequest& req);
  void Fail(Status status, Stage stage);
  bool IsFile(const std::string& path);

  std::vector<std::string_view> entries_;
  const FileProbe& is_file_;
  const FileProbe& is_folder_;
  // A stack pushed and popped by Cut; at Evaluate it holds the reading's attributes in text order.
  std::vector<Attribute> current_;
  // Counts complete readings, including the first one past the cap, which is how Run detects the
  // refusal.
  size_t readings_ = 0;
  // Distinct requests that passed Check; Run needs exactly one.
  std::vector<DriverRequest> found_;
  Status failure_;
  // Meaningful only once failed_ is set; Fail compares new errors against it.
  Stage failure_stage_ = Stage::kStructure;
  bool failed_ = false;
  // Pairs of path and answer; every reading that reaches EvaluateCompact probes the same prefixes,
  // so each path goes to is_file_ once per parse.
  std::vector<std::pair<std::string, bool>> probed_;
};

// A linear search is used, so the cache cost grows with the number of distinct paths probed.
bool Reader::IsFile(const std::string& path) {
  for (const auto& [p, answer] : probed_) {
    if (p == path) return answer;
  }
  bool answer = is_file_(path);
  probed_.emplace_back(path, answer);
  return answer;
}

// Keeps the first error of the highest stage, and an equal stage keeps the earlier error. A
// structural error from one reading thus yields to a missing-source error from another.
void Reader::Fail(Status status, Stage stage) {
  if (!failed_ || stage > failure_stage_) {
    failure_ = std::move(status);
    failure_stage_ = stage;
    failed_ = true;
  }
}

void Reader::Cut(size_t entry_index, size_t pos) {
  // Once the cap is passed, every remaining branch returns at once.
  if (readings_ > kMaxReadings) return;
  if (entry_index == entries_.size()) {
    ++readings_;
    // The reading that pushes readings_ to 4097 is not evaluated; Run then reports the refusal
    // whatever was found.
    if (readings_ <= kMaxReadings) Evaluate();
    return;
  }
  std::string_view entry = entries_[entry_index];
  // Skips the ';' that ended the previous value together with any blanks or extra ';' before the
  // next key.
  while (pos < entry.size() && (IsBlank(entry[pos]) || entry[pos] == ';')) {
    ++pos;
  }
  // Attributes never span entries: an exhausted entry moves on to the next one at offset 0.
  if (pos >= entry.size()) return Cut(entry_index + 1, 0);
  // The key is the trimmed text before the first '='. An entry like "garbage" has no '=' and is
  // malformed.
  size_t eq = entry.find('=', pos);
  std::string_view key = TrimBlanks(entry.substr(
      pos, eq == std::string_view::npos ? std::string_view::npos : eq - pos));
  bool key_ok =
      eq != std::string_view::npos && !key.empty() && IsKeyStart(key.front());
  for (char c : key) key_ok = key_ok && IsKeyChar(c);
  if (!key_ok) {
    // Abandons only this branch; readings that cut the earlier values differently still run.
    return Fail(Status::InvalidArgument("malformed attribute \"" +
                                        std::string(entry.substr(pos)) +
                                        "\" (expected KEY=value)"),
                Stage::kStructure);
  }
  const size_t value_start = eq + 1;
  std::vector<size_t> ends;
  // Path keys offer every candidate end; other keys offer a single end.
  if (IsOneOf(key, kPathKeys)) {
    ends = PathEnds(entry, value_start);
  } else {
    ends.push_back(ValueEnd(entry, value_start, false));
  }
  // After recursing from each end, the attribute is popped so current_ is unchanged for the next
  // end. The ';' at `end` is skipped by the next Cut.
  for (size_t end : ends) {
    current_.push_back({key, entry.substr(value_start, end - value_start)});
    Cut(entry_index, end);
    current_.pop_back();
  }
}

// Reads the plain values of the current reading into `req` and finds its
// one request.
Status Reader::ReadValues(DriverRequest* req, std::string_view* request_key,
                          std::string_view* request_value, Stage* stage) {
  *stage = Stage::kStructure;
  for (size_t i = 0; i < current_.size(); ++i) {
    const auto& [key, value] = current_[i];
    // The comparison ignores case, so "PWD" and "pwd" clash; these errors stay at the structure
    // stage.
    for (size_t j = 0; j < i; ++j) {
      if (EqualsIgnoreAsciiCase(current_[j].key, key)) {
        return Status::InvalidArgument(std::string(key) +
                                       " is given more than once");
      }
    }
    // Runs before the request is known, so REPAIR_DB and DataDirectory values are held to the same
    // rule.
    if (IsOneOf(key, kPathKeys) && !KeysOnlyInFolderPart(value)) {
      return Status::InvalidArgument("a file name holds \";KEY=\": \"" +
                                     std::string(value) + "\"");
    }
    if (EqualsIgnoreAsciiCase(key, "COMPACT_DB") ||
        EqualsIgnoreAsciiCase(key, "REPAIR_DB")) {
      if (!request_key->empty()) {
        return Status::InvalidArgument(
            "more than one COMPACT_DB/REPAIR_DB request in one call");
      }
      *request_key = key;
      *request_value = value;
    } else if (IsOneOf(key, kCreateRequests)) {
      *stage = Stage::kRequest;
      // Refused at once, whatever else the reading holds.
      return Status::NotSupported(
          std::string(key) +
          " is not supported: this driver only compacts (COMPACT_DB) and "
          "repairs (REPAIR_DB) existing databases");
    } else if (EqualsIgnoreAsciiCase(key, "PWD")) {
      req->password = std::string(value);
    } else if (EqualsIgnoreAsciiCase(key, "UID")) {
      req->uid = std::string(value);
    } else if (EqualsIgnoreAsciiCase(key, "DataDirectory")) {
      req->data_directory = std::string(value);
    } else if (EqualsIgnoreAsciiCase(key, "MaxScanRows")) {
      *stage = Stage::kRequest;
      // strtol needs a NUL-terminated string, which a string_view slice does not give.
      std::string copy(TrimBlanks(value));
      // Clearing errno first lets an out-of-range count, which strtol reports as ERANGE, be told
      // apart.
      errno = 0;
      char* stop = nullptr;
      long n = std::strtol(copy.c_str(), &stop, 10);
      // "20" gives 20. "many" stops at 'm', so *stop is not NUL. "-1" is negative, and a blank
      // value is empty after trimming.
      if (copy.empty() || *stop != '\0' || errno != 0 || n < 0) {
        return Status::InvalidArgument("MaxScanRows is not a count: \"" +
                                       std::string(value) + "\"");
      }
      req->max_scan_rows = n;
    }
  }
  *stage = Stage::kRequest;
  // Reached by lists such as "DSN=x" alone or the empty list, which hold no request key.
  if (request_key->empty()) {
    return Status::NotSupported(
        "no COMPACT_DB or REPAIR_DB request: this driver only compacts and "
        "repairs databases, it does not set up data sources");
  }
  return Status::Ok();
}

void Reader::Evaluate() {
  DriverRequest req;
  std::string_view request_key, request_value;
  Stage stage;
  // stage tells Fail how far this reading got, so a failed count outranks a duplicate key from
  // another reading.
  Status st = ReadValues(&req, &request_key, &request_value, &stage);
  if (!st.ok()) return Fail(std::move(st), stage);
  // ReadValues has ensured request_key is COMPACT_DB or REPAIR_DB, so the else branch is
  // REPAIR_DB.
  if (EqualsIgnoreAsciiCase(request_key, "COMPACT_DB")) {
    req.kind = RequestKind::kCompact;
    EvaluateCompact(req, request_value);
  } else {
    req.kind = RequestKind::kRepair;
    EvaluateRepair(std::move(req), request_value);
  }
}

// Every split of "<source> <destination...>" whose source is a file.
void Reader::EvaluateCompact(const DriverRequest& base,
                             std::string_view value) {
  size_t pos = 0;
  while (pos < value.size() && IsBlank(value[pos])) ++pos;
  std::vector<std::pair<std::string, size_t>> splits;  // source, rest
  // A quoted source gives a single split; its existence is not probed here.
  if (pos < value.size() && value[pos] == '"') {
    size_t end = 0;
    Result<std::string> quoted = ReadQuoted(value, pos, &end);
    if (!quoted.ok()) return Fail(quoted.status(), Stage::kRequest);
    splits.emplace_back(*quoted, end);
  } else {
    // The probe runs only where value[i] is a space, so tabs never split. For "/t/a b.mdb
    // /t/out.mdb" with files "/t/a" and "/t/a b.mdb", splits are made at 4 and at 10.
    for (size_t i = pos + 1; i < value.size(); ++i) {
      std::string source(value.substr(pos, i - pos));
      if (value[i] == ' ' && IsFile(source)) splits.emplace_back(source, i + 1);
    }
    std::string shown(value.substr(pos));
    // Tells a lone source apart from a missing one, so "COMPACT_DB=/t/x.mdb" reports the missing
    // destination instead of a missing file.
    if (splits.empty() && IsFile(shown)) {
      return Fail(Status::InvalidArgument(
                      "COMPACT_DB names no destination after " + shown),
                  Stage::kRequest);
    }
    if (splits.empty()) {
      return Fail(
          Status::NotFound(
              "COMPACT_DB: the source database does not exist (no existing "
              "file starts the text \"" +
              shown +
              "\"; expected: source path, one blank, destination path)"),
          Stage::kRequest);
    }
  }
  for (const auto& [source, rest] : splits) {
    DriverRequest req = base;
    req.source = source;
    Status st = ParseDestination(value.substr(rest), &req);
    if (!st.ok()) {
      // A split whose destination fails is dropped, and later splits are still tried.
      Fail(std::move(st), Stage::kRequest);
      continue;
    }
    Check(req);
  }
}

void Reader::EvaluateRepair(DriverRequest req, std::string_view value) {
  std::string_view text = TrimBlanks(value);
  if (!text.empty() && text.front() == '"') {
    size_t end = 0;
    Result<std::string> quoted = ReadQuoted(text, 0, &end);
    if (!quoted.ok()) return Fail(quoted.status(), Stage::kRequest);
    // Only blanks may follow a quoted REPAIR_DB path.
    if (!TrimBlanks(text.substr(end)).empty()) {
      return Fail(
          Status::InvalidArgument("unexpected text after the REPAIR_DB path"),
          Stage::kRequest);
    }
    req.source = *quoted;
  } else {
    req.source = std::string(text);
  }
  if (req.source.empty()) {
    return Fail(Status::InvalidArgument("REPAIR_DB names no file"),
                Stage::kRequest);
  }
  // The probe result is cached in probed_, shared with compact splits.
  if (!IsFile(req.source)) {
    return Fail(Status::NotFound("REPAIR_DB: the database \"" + req.source +
                                 "\" does not exist"),
                Stage::kRequest);
  }
  Check(req);
}

// The checks across a request's parts; a request that passes is one
// reading of the list.
void Reader::Check(const DriverRequest& req) {
  const bool compact = req.kind == RequestKind::kCompact;
  // An empty is_folder_ converts to false, so without a folder probe this check is skipped.
  if (compact && is_folder_ && !is_folder_(DirectoryOf(req.destination))) {
    return Fail(
        Status::NotFound("the destination folder " +
                         DirectoryOf(req.destination) + " does not exist"),
        Stage::kCrossCheck);
  }
  if (!req.data_directory.empty()) {
    std::string dir = req.data_directory;
    // The '/' is appended so that "/h" and "/h/" both match the folder of "/h/x.mdb".
    if (dir.back() != '/') dir += '/';
    // A repair request has no destination, so only its source is compared.
    if (DirectoryOf(req.source) != dir ||
        (compact && DirectoryOf(req.destination) != dir)) {
      return Fail(
          Status::InvalidArgument("DataDirectory \"" + req.data_directory +
                                  "\" is not the folder of the database paths"),
          Stage::kCrossCheck);
    }
  }
  // An equal request from another reading is dropped silently, so it cannot cause an ambiguity
  // error.
  for (const DriverRequest& seen : found_) {
    if (SameRequest(seen, req)) return;
  }
  found_.push_back(req);
}

std::string Describe(const DriverRequest& req) {
  // Used only in the ambiguity message, to show the first two readings found.
  if (req.kind == RequestKind::kRepair) return "\"" + req.source + "\"";
  return "\"" + req.source + "\" -> \"" + req.destination + "\"";
}

Result<DriverRequest> Reader::Run() {
  // Reading starts at entry 0, offset 0; all results land in found_, failure_ and readings_.
  Cut(0, 0);
  if (readings_ > kMaxReadings) {
    return Status::InvalidArgument(
        "the attribute text holds too many \";KEY=\" sequences to be read "
        "safely; enclose the paths in double quotes");
  }
  if (found_.size() == 1) return found_.front();
  // Only the first two readings are named, even when more exist.
  if (found_.size() > 1) {
    return Status::InvalidArgument(
        "the request is ambiguous: it reads both as " + Describe(found_[0]) +
        " and as " + Describe(found_[1]) +
        "; enclose the paths in double quotes");
  }
  // With no request found, this is the error of the reading that got furthest.
  return failure_;
}

}  // namespace

// For "a=1\0b=2\0\0", the entries end at 3 and 7, and the NUL at 8 ends the list, so the result is
// 9.
size_t AttributeListLength(const char* list) {
  if (list == nullptr) return 0;
  size_t n = 0;
  while (true) {
    // A NUL at the start of an entry is the empty entry, and its byte is counted in the length.
    if (list[n] == '\0') return n + 1;  // the empty entry ends the list
    while (list[n] != '\0') ++n;
    ++n;  // past the entry's NUL
  }
}

// The span views a constexpr array with static storage, so it stays valid for the program's life.
std::span<const std::string_view> KnownAttributeKeys() { return kKnownKeys; }

Result<DriverRequest> ParseAttributes(std::string_view list,
                                      const FileProbe& is_file,
                                      const FileProbe& is_folder) {
  std::vector<std::string_view> entries;
  size_t pos = 0;
  // For "DSN=x\0DBQ=/t/x.mdb\0\0", the entries are "DSN=x" and "DBQ=/t/x.mdb", and the loop breaks
  // at offset 19. Without a final NUL, the text after the last NUL is still taken as an entry.
  while (pos < list.size()) {
    size_t nul = list.find('\0', pos);
    if (nul == std::string_view::npos) nul = list.size();
    // An empty entry ends the list, so anything after it is ignored; the one-byte list "\0" yields
    // no entries.
    if (nul == pos) break;  // the empty entry ends the list
    entries.push_back(list.substr(pos, nul - pos));
    pos = nul + 1;
  }
  // The Reader is a temporary: `list` and the probes only need to live through this call, while
  // the returned request holds its own copies.
  return Reader(std::move(entries), is_file, is_folder).Run();
}

}  // namespace hvq::driver

// The `generate` subcommand of jettool.
#include "tools/generate_command.h"

#include <charconv>

#include "jet/testing/generate.h"
#include "tools/jettool_lib.h"

namespace hvq::tools {
namespace {

template <typename T>
bool ParseNumber(const std::string& s, T* out) {
  // Succeeds only when the whole string parses into T; "12x" stops at 'x' and fails, as does an
  // out-of-range value.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Word 0 is skipped and the loop reads the rest: a word not starting with "--" is OUT, and a
// second such word is a usage error. Each option consumes the following word as its value, so
// "--rows 5 --seed" fails at the bounds check.
int RunGenerateCommand(const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err) {
  auto usage = [&]() {
    err << "usage: jettool generate OUT [--rows N] [--tables T] "
           "[--value-size B] [--indexes K] [--deleted F] [--password P] "
           "[--encrypt KEY] [--jet 3|4] [--seed S] [--text latin|zh-TW]\n";
    return kExitUsage;
  };
  jet::GenerateOptions o;
  std::string path;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) {
      if (!path.empty()) return usage();
      path = a;
      continue;
    }
    if (i + 1 >= args.size()) return usage();
    const std::string& v = args[++i];
    bool ok = true;
    if (a == "--rows") {
      ok = ParseNumber(v, &o.rows);
    } else if (a == "--tables") {
      ok = ParseNumber(v, &o.tables);
    } else if (a == "--value-size") {
      // Accepted range is 1..255, so "0" and "256" both print usage.
      ok = ParseNumber(v, &o.value_size) && o.value_size >= 1 &&
           o.value_size <= 255;
    } else if (a == "--indexes") {
      ok = ParseNumber(v, &o.indexes);
    } else if (a == "--deleted") {
      ok = ParseNumber(v, &o.deleted);
    } else if (a == "--password") {
      o.password = v;
    } else if (a == "--encrypt") {
      // A key of 0 is rejected here.
      ok = ParseNumber(v, &o.database_key) && o.database_key != 0;
    } else if (a == "--seed") {
      ok = ParseNumber(v, &o.seed);
    } else if (a == "--text") {
      ok = v == "latin" || v == "zh-TW";
      // Set before `ok` is checked, but a bad value returns usage anyway.
      o.chinese_text = v == "zh-TW";
    } else if (a == "--jet") {
      if (v == "3") {
        o.version = jet::JetVersion::kJet3;
      } else if (v == "4") {
        o.version = jet::JetVersion::kJet4;
      } else {
        ok = false;
      }
    } else {
      ok = false;
    }
    if (!ok) return usage();
  }
  if (path.empty()) return usage();
  auto sum = jet::Generate(path, o);
  if (!sum.ok()) {
    err << path << ": " << sum.status().ToString() << "\n";
    return kExitError;
  }
  // The table count printed is the requested option, while row counts come from the generator's
  // summary.
  out << "wrote " << path << ": " << o.tables << " tables, "
      << sum->rows_inserted << " rows inserted, " << sum->rows_deleted
      << " deleted\n";
  return kExitOk;
}

}  // namespace hvq::tools

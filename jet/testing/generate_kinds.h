// The kinds of file the generator makes, as a table for parameterized
// tests: Jet 3 and Jet 4, with and without indexes, deleted rows, a
// password, encryption, wide rows and Chinese text.
#ifndef HVQ_JET_TESTING_GENERATE_KINDS_H_
#define HVQ_JET_TESTING_GENERATE_KINDS_H_

#include <cstdint>

#include "jet/testing/generate.h"

namespace hvq::jet::testing {

struct Kind {
  const char* name;
  JetVersion version;
  uint32_t indexes;
  double deleted;
  const char* password;
  uint32_t key;
  uint32_t value_size = 40;  // 255: Jet 3 rows past 256 bytes (jump table)
  bool chinese_text = false;
};

inline constexpr Kind kKinds[] = {
    {"Jet4Plain", JetVersion::kJet4, 0, 0, "", 0},
    {"Jet4Indexed", JetVersion::kJet4, 5, 0, "", 0},
    {"Jet4Fragmented", JetVersion::kJet4, 2, 0.3, "", 0},
    {"Jet4Password", JetVersion::kJet4, 1, 0, "s3cret", 0},
    {"Jet4Encrypted", JetVersion::kJet4, 2, 0.1, "", 0x5EED1234},
    {"Jet3Plain", JetVersion::kJet3, 0, 0, "", 0},
    {"Jet3Indexed", JetVersion::kJet3, 5, 0.2, "", 0},
    {"Jet3Password", JetVersion::kJet3, 1, 0, "pw97", 0},
    {"Jet3Encrypted", JetVersion::kJet3, 1, 0, "", 0x0BADF00D},
    {"Jet3WideRows", JetVersion::kJet3, 6, 0.1, "", 0, 255},
    {"Jet4WideRows", JetVersion::kJet4, 6, 0.1, "", 0, 255},
    {"Jet4ChineseText", JetVersion::kJet4, 2, 0.3, "pinrok36248153xuvqz", 0, 40,
     true},
};

inline GenerateOptions OptionsFor(const Kind& k) {
  GenerateOptions o;
  o.rows = 700;
  o.tables = 2;
  o.value_size = k.value_size;
  o.indexes = k.indexes;
  o.deleted = k.deleted;
  o.password = k.password;
  o.database_key = k.key;
  o.version = k.version;
  o.seed = 11;
  o.chinese_text = k.chinese_text;
  return o;
}

}  // namespace hvq::jet::testing

#endif  // HVQ_JET_TESTING_GENERATE_KINDS_H_

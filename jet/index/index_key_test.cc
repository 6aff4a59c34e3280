// Index keys: known keys per type (taken from keys the engine wrote in the
// corpus), refusals, and the corpus as oracle: every index entry of every
// file whose key we can regenerate from its row equals the stored key.
#include "jet/index/index_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "jet/db/database.h"
#include "jet/index/index_walk.h"
#include "jet/testing/index_corpus.h"

namespace hvq::jet {
namespace {

// Reads two hex digits at a time. A trailing odd digit is dropped, and a non-hex pair makes
// std::stoi throw.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(
        static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Value Int(int64_t v) { return Value::Int(v); }
// The kind is changed to kMoney because AppendColumnKey rejects kInt for a Money column.
Value Money(int64_t v) {
  Value x = Int(v);
  x.kind = Value::Kind::kMoney;
  return x;
}
// The kind defaults to Double; Float and DateTime cases pass theirs explicitly, since the encoder
// checks the kind.
Value Dbl(double d, Value::Kind k = Value::Kind::kDouble) {
  Value x;
  x.kind = k;
  x.d = d;
  return x;
}
Value Bool(bool b) {
  Value x;
  x.kind = Value::Kind::kBool;
  x.b = b;
  return x;
}
// Also builds Binary, GUID and Numeric values, whose bytes live in `s`.
Value Str(std::string s, Value::Kind k = Value::Kind::kText) {
  Value x;
  x.kind = k;
  x.s = std::move(s);
  return x;
}

// `expected_hex` is the whole key, including the start or null flag.
struct KeyCase {
  const char* what;
  ColumnType type;
  bool ascending;
  JetVersion version;
  Value value;
  const char* expected_hex;
};

TEST(IndexKey, KnownKeys) {
  const auto j3 = JetVersion::kJet3;
  const auto j4 = JetVersion::kJet4;
  // Worked values: Int 1 gives 1 ^ 0x8000 = 80 01. Byte 255 descending is unsigned, so it is
  // inverted to 00. Single 2.0 (0x40000000) gives c0000000. Money 10000 is 0x2710, with the sign
  // bit flipped into 80...27 10.
  const KeyCase cases[] = {
      {"null ascending", ColumnType::kLong, true, j4, Value::Null(), "00"},
      {"null descending", ColumnType::kText, false, j4, Value::Null(), "ff"},
      {"long 4813 descending", ColumnType::kLong, false, j3, Int(4813),
       "807fffed32"},
      {"long -1", ColumnType::kLong, true, j4, Int(-1), "7f7fffffff"},
      {"int 1", ColumnType::kInt, true, j4, Int(1), "7f8001"},
      {"byte 255 descending", ColumnType::kByte, false, j4, Int(255), "8000"},
      {"byte 127", ColumnType::kByte, true, j4, Int(127), "7f7f"},
      {"money 1.0000", ColumnType::kMoney, true, j4, Money(10000),
       "7f8000000000002710"},
      {"double 1", ColumnType::kDouble, true, j4, Dbl(1.0),
       "7fbff0000000000000"},
      {"double -1", ColumnType::kDouble, true, j4, Dbl(-1.0),
       "7f400fffffffffffff"},
      {"double -1 descending", ColumnType::kDouble, false, j4, Dbl(-1.0),
       "80bff0000000000000"},
      {"single 2", ColumnType::kFloat, true, j4, Dbl(2.0, Value::Kind::kFloat),
       "7fc0000000"},
      {"date 0", ColumnType::kDateTime, true, j4,
       Dbl(0.0, Value::Kind::kDateTime), "7f8000000000000000"},
      {"bool true", ColumnType::kBool, true, j4, Bool(true), "7f00"},
      {"bool false", ColumnType::kBool, true, j4, Bool(false), "7fff"},
      {"bool true descending", ColumnType::kBool, false, j4, Bool(true),
       "80ff"},
      {"bool null is false", ColumnType::kBool, true, j4, Value::Null(),
       "7fff"},
      {"binary 3 bytes", ColumnType::kBinary, true, j4,
       Str("\x01\x02\x03", Value::Kind::kBinary), "7f010203000000000003"},
      {"binary 10 bytes", ColumnType::kBinary, true, j4,
       Str("ABCDEFGHIJ", Value::Kind::kBinary),
       "7f414243444546474809494a00000000000002"},
      {"binary 10 bytes descending", ColumnType::kBinary, false, j4,
       Str("ABCDEFGHIJ", Value::Kind::kBinary),
       "80bebdbcbbbab9b8b709b6b5fffffffffffffd"},
      {"text Alabama", ColumnType::kText, true, j4, Str("Alabama"),
       "7f4a5e4a4c4a604a0100"},
      {"text accents and unprintables", ColumnType::kText, true, j4,
       Str("-\xc3\x81-\xc3\x81-"),
       "7f4a4a010e0e01010180070682800b0682800f068200"},
      {"text descending", ColumnType::kText, false, j4,
       Str("-\xc3\x81-\xc3\x81-"),
       "80b5b5fef1f1fefefe7ff8f97d7ff4f97d7ff0f97dff00"},
      {"memo ascii", ColumnType::kMemo, true, j4, Str("AA1AA"),
       "7f4a4a384a4a0100"},
      {"numeric 1.1 (scale 10)", ColumnType::kNumeric, true, j4,
       Str(std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00"
                       "\x00\x00\xae\xa6\x8f",
                       17),
           Value::Kind::kNumeric),
       "7fff0000000000000000000000028fa6ae00"},
      {"numeric -1.1 descending", ColumnType::kNumeric, false, j4,
       Str(std::string("\x80\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00"
                       "\x00\x00\xae\xa6\x8f",
                       17),
           Value::Kind::kNumeric),
       "80000000000000000000000000028fa6ae00"},
      {"jet3 text", ColumnType::kText, true, j3, Str("Table1"),
       "7f7760616d665700"},
      {"jet3 accent", ColumnType::kText, true, j3,
       Str("AA\xc3\x80"
           "AA"),
       "7f6060606060022300"},
      {"jet3 accent descending", ColumnType::kText, false, j3,
       Str("a\xc3\x93"
           "a"),
       "809f8d9ffdbf"},
  };
  // Every case uses sort order 0x409 with sort_version 0, so Jet 4 text takes kGeneralLegacy and
  // Jet 3 text takes kGeneral97.
  for (const KeyCase& c : cases) {
    KeyColumnSpec spec;
    spec.type = c.type;
    spec.ascending = c.ascending;
    spec.version = c.version;
    spec.sort_order = 0x409;
    std::vector<uint8_t> key;
    Status s = AppendColumnKey(spec, c.value, &key);
    ASSERT_TRUE(s.ok()) << c.what << ": " << s.ToString();
    // Fixed cases follow directly from the rules. The binary descending case shows the data bytes
    // inverted, the inner 09 kept, and the final count 02 turned into fd.
    EXPECT_EQ(key, FromHex(c.expected_hex)) << c.what;
  }
}

// Characters past the 255th add nothing to the key.
TEST(IndexKey, TextIsIndexedUpTo255Characters) {
  std::vector<uint8_t> long_key, cut_key;
  ASSERT_TRUE(AppendTextKey(TextCollation::kGeneralLegacy,
                            std::string(300, 'a'), true, &long_key)
                  .ok());
  ASSERT_TRUE(AppendTextKey(TextCollation::kGeneralLegacy,
                            std::string(255, 'a'), true, &cut_key)
                  .ok());
  EXPECT_EQ(long_key, cut_key);
  // 255 code bytes plus two trailing bytes. Compare "memo ascii", where five characters give five
  // codes and then 01 00.
  EXPECT_EQ(cut_key.size(), 255u + 2);
}

// Whole values under General: keys Access wrote for them (some only as the
// tail of the key), and values built from the rules: trailing blanks left
// out, expanded letters counting twice for later hyphen and apostrophe
// positions, the Jet 3 accent nibbles, case.
TEST(IndexKey, TextKeysOfWholeValues) {
  // When `tail_only` is set, only the last bytes of the key are checked.
  struct Case {
    const char* what;
    TextCollation collation;
    const char* text;  // UTF-8
    const char* hex;   // the whole key after the start flag, or its tail
    bool tail_only;
  };
  constexpr TextCollation j4 = TextCollation::kGeneralLegacy;
  constexpr TextCollation j3 = TextCollation::kGeneral97;
  const Case cases[] = {
      // Written by Access.
      {"j4 trailing blank", j4, "Frankfurt a.M. ",
       "53694a625c536f696d074a1c601c0100", false},
      {"j4 sharp s before hyphens", j4, "NuNuCa Nu\xc3\x9f-Nougat-Creme",
       "4d695160510101010180330682804b068200", true},
      {"j3 Bracke", j3,
       "Br\xc3\xa4"
       "cke",
       "617560626c660600", false},
      {"j3 Koln", j3, "K\xc3\xb6ln", "6c726d700600", false},
      {"j3 Munchen", j3, "M\xc3\xbcnchen", "6f7870626966700600", false},
      {"j3 Quebec", j3,
       "Qu\xc3\xa9"
       "bec",
       "7478666166620240", false},
      {"j3 Geneve", j3, "Gen\xc3\xa8ve", "686670667a66022300", false},
      {"j3 Lulea", j3, "Lule\xc3\xa5", "6d786d6660022800", false},
      {"j3 Montreal", j3,
       "Montr\xc3\xa9"
       "al",
       "6f7270777566606d022400", false},
      {"j3 Mexico D.F.", j3, "M\xc3\xa9xico D.F.", "6f667c6a627211641f671f0400",
       false},
      {"j3 San Cristobal", j3,
       "San Crist\xc3\xb3"
       "bal",
       "7660701162756a76777261606d02222240", false},
      {"j3 Tachira", j3,
       "T\xc3\xa1"
       "chira",
       "776062696a75600400", false},
      {"j3 trailing blank", j3, "Frankfurt a.M. ",
       "677560706c6778757711601f6f1f00", false},
      // Built from the rules.
      {"j4 several trailing blanks", j4, "ab   ", "4a4c0100", false},
      {"j4 leading and inner blanks stay", j4, " a b", "074a074c0100", false},
      {"j4 upper case", j4, "AB", "4a4c0100", false},
      {"j4 apostrophe after sharp s", j4, "\xc3\x9f'a",
       "6b6b4a01010101800f068000", false},
      {"j4 hyphen after ae", j4, "\xc3\xa6-", "4a5101010101800f068200", false},
      {"j4 several accents in a word", j4, "\xc3\x89l\xc3\xa8ve",
       "515e517151010e020f00", false},
      {"j4 accent after sharp s", j4, "\xc3\x9f\xc3\xa9", "6b6b5101020e00",
       false},
      {"j3 several accents in a word", j3, "\xc3\x91u\xc3\xb1oa",
       "7078707260072700", false},
      {"j3 hyphen and consonants put nothing", j3, "Saint-\xc3\x89tienne",
       "76606a70771e66776a6670706602222400", false},
      {"j3 upper case", j3, "K\xc3\x96LN", "6c726d700600", false},
      {"j3 accent first", j3, "\xc3\xa9t\xc3\xa9", "6677660440", false},
      {"j3 no accent", j3, "Bogota", "61726872776000", false},
      {"j3 trailing blanks after an accent", j3, "Bogot\xc3\xa1  ",
       "617268727760022400", false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> key;
    Status s = AppendTextKey(c.collation, c.text, true, &key);
    ASSERT_TRUE(s.ok()) << c.what << ": " << s.ToString();
    const std::vector<uint8_t> want = FromHex(c.hex);
    // Only the key's trailing bytes are known for these cases, so the prefix is cut off before
    // comparing.
    if (c.tail_only) {
      ASSERT_GE(key.size(), want.size()) << c.what;
      key.erase(key.begin(), key.end() - want.size());
    }
    EXPECT_EQ(key, want) << c.what;
  }
}

// Where a rule is not established the key is refused, not guessed.
TEST(IndexKey, TextKeysRefusedWhereNoRuleIsKnown) {
  // Every case here must give NotSupported, not some other status.
  struct Case {
    const char* what;
    TextCollation collation;
    const char* text;
  };
  const Case cases[] = {
      {"j3 d before an accent", TextCollation::kGeneral97, "D\xc3\xbc"},
      {"j3 y before an accent", TextCollation::kGeneral97, "y\xc3\xa9"},
      {"j3 ligature before an accent", TextCollation::kGeneral97,
       "\xc3\xa6\xc3\xa9"},
      {"j3 digit before an accent", TextCollation::kGeneral97, "2\xc3\xa9"},
      {"j4 expanded letter, accent, then hyphen", TextCollation::kGeneralLegacy,
       "\xc3\x9f\xc3\xa9-"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> key;
    EXPECT_EQ(AppendTextKey(c.collation, c.text, true, &key).code(),
              StatusCode::kNotSupported)
        << c.what;
  }
  // The same characters after the last accent take no part in it.
  std::vector<uint8_t> key;
  // The same letters and digits after the accent are accepted, so the refusal depends on their
  // position relative to the accent.
  EXPECT_TRUE(
      AppendTextKey(TextCollation::kGeneral97, "\xc3\xa9y2d", true, &key).ok());
}

// Each case names the status it expects. Mismatched kinds and sizes give InvalidArgument;
// unsupported collations, characters and types give NotSupported.
TEST(IndexKey, RefusesWhatItCannotEncode) {
  struct Case {
    const char* what;
    ColumnType type;
    JetVersion version;
    uint16_t sort_order;
    Value value;
    StatusCode code;
  };
  const Case cases[] = {
      {"greek letter", ColumnType::kText, JetVersion::kJet4, 0x409,
       Str("\xce\xb1"), StatusCode::kNotSupported},
      {"japanese collation", ColumnType::kText, JetVersion::kJet4, 0x411,
       Str("abc"), StatusCode::kNotSupported},
      {"jet3 accent next to a digit", ColumnType::kText, JetVersion::kJet3,
       0x409, Str("1\xc3\x80"), StatusCode::kNotSupported},
      {"ole", ColumnType::kOle, JetVersion::kJet4, 0,
       Str("x", Value::Kind::kBinary), StatusCode::kNotSupported},
      {"numeric of the wrong size", ColumnType::kNumeric, JetVersion::kJet4, 0,
       Str("1", Value::Kind::kNumeric), StatusCode::kInvalidArgument},
      {"invalid utf-8", ColumnType::kText, JetVersion::kJet4, 0x409,
       Str("\xff"), StatusCode::kInvalidArgument},
      {"value of the wrong kind", ColumnType::kLong, JetVersion::kJet4, 0,
       Str("1"), StatusCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    KeyColumnSpec spec;
    spec.type = c.type;
    // ascending keeps its default of true, and sort_version stays 0.
    spec.version = c.version;
    spec.sort_order = c.sort_order;
    std::vector<uint8_t> key;
    EXPECT_EQ(AppendColumnKey(spec, c.value, &key).code(), c.code) << c.what;
  }
}

// A column's stored bytes, little-endian as a row holds them.
std::string Le(uint64_t v, int width) {
  std::string out;
  for (int i = 0; i < width; ++i)
    out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}
std::string F32(uint32_t bits) { return Le(bits, 4); }
std::string F64(uint64_t bits) { return Le(bits, 8); }

// The key made from a column's stored bytes equals the key of the value
// the row decodes to (DecodeFixedValue; Bool: the null-mask bit; a clear
// bit: null), in both directions, and both refuse the same columns.
TEST(IndexKey, StoredBytesGiveTheDecodedValuesKey) {
  struct Case {
    const char* what;
    ColumnType type;
    bool present;
    std::string stored;
  };
  // The first eight bytes are stored little-endian, so the key's textual order reverses them
  // within each field.
  const std::string guid(
      "\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xaa\xbb"
      "\xcc\xdd\xee\xff",
      16);
  const std::string numeric_pos(
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00"
      "\x00\x00\x00\xae\xa6\x8f",
      17);
  std::string numeric_neg = numeric_pos;
  // Setting the top bit of the sign byte makes the same magnitude negative.
  numeric_neg[0] = '\x80';
  // The cases cover both ends of each range, zero, signed zero, subnormals, infinities and both
  // kinds of NaN. "long with bytes past its width" checks that only the first four bytes are read.
  const Case cases[] = {
      {"byte 0", ColumnType::kByte, true, Le(0, 1)},
      {"byte 255", ColumnType::kByte, true, Le(255, 1)},
      {"byte 128", ColumnType::kByte, true, Le(128, 1)},
      {"int min", ColumnType::kInt, true, Le(0x8000, 2)},
      {"int -1", ColumnType::kInt, true, Le(0xffff, 2)},
      {"int 0", ColumnType::kInt, true, Le(0, 2)},
      {"int max", ColumnType::kInt, true, Le(0x7fff, 2)},
      {"long min", ColumnType::kLong, true, Le(0x80000000u, 4)},
      {"long -1", ColumnType::kLong, true, Le(0xffffffffu, 4)},
      {"long 0", ColumnType::kLong, true, Le(0, 4)},
      {"long max", ColumnType::kLong, true, Le(0x7fffffffu, 4)},
      {"long with bytes past its width", ColumnType::kLong, true,
       Le(0x0102030405060708ull, 8)},
      {"money min", ColumnType::kMoney, true, Le(0x8000000000000000ull, 8)},
      {"money -1", ColumnType::kMoney, true, Le(~0ull, 8)},
      {"money max", ColumnType::kMoney, true, Le(0x7fffffffffffffffull, 8)},
      {"single +0", ColumnType::kFloat, true, F32(0x00000000u)},
      {"single -0", ColumnType::kFloat, true, F32(0x80000000u)},
      {"single -1.5", ColumnType::kFloat, true, F32(0xbfc00000u)},
      {"single max", ColumnType::kFloat, true, F32(0x7f7fffffu)},
      {"single smallest subnormal", ColumnType::kFloat, true, F32(0x00000001u)},
      {"single -subnormal", ColumnType::kFloat, true, F32(0x80400000u)},
      {"single +inf", ColumnType::kFloat, true, F32(0x7f800000u)},
      {"single -inf", ColumnType::kFloat, true, F32(0xff800000u)},
      {"single quiet nan", ColumnType::kFloat, true, F32(0x7fc00001u)},
      {"single signalling nan", ColumnType::kFloat, true, F32(0x7f800001u)},
      {"single negative signalling nan", ColumnType::kFloat, true,
       F32(0xffa00000u)},
      {"double +0", ColumnType::kDouble, true, F64(0)},
      {"double -0", ColumnType::kDouble, true, F64(0x8000000000000000ull)},
      {"double -1", ColumnType::kDouble, true, F64(0xbff0000000000000ull)},
      {"double max", ColumnType::kDouble, true, F64(0x7fefffffffffffffull)},
      {"double -inf", ColumnType::kDouble, true, F64(0xfff0000000000000ull)},
      {"double quiet nan", ColumnType::kDouble, true,
       F64(0x7ff8000000000001ull)},
      {"double signalling nan", ColumnType::kDouble, true,
       F64(0x7ff0000000000001ull)},
      {"date 0", ColumnType::kDateTime, true, F64(0)},
      {"date before 1899", ColumnType::kDateTime, true,
       F64(0xc0f86a0000000000ull)},
      {"guid", ColumnType::kGuid, true, guid},
      {"numeric positive", ColumnType::kNumeric, true, numeric_pos},
      {"numeric negative", ColumnType::kNumeric, true, numeric_neg},
      {"numeric zero", ColumnType::kNumeric, true, std::string(17, '\0')},
      {"bool set", ColumnType::kBool, true, ""},
      {"bool clear", ColumnType::kBool, false, ""},
      {"null byte", ColumnType::kByte, false, ""},
      {"null long", ColumnType::kLong, false, ""},
      {"null single", ColumnType::kFloat, false, ""},
      {"null date", ColumnType::kDateTime, false, ""},
      {"null guid", ColumnType::kGuid, false, ""},
      {"null numeric", ColumnType::kNumeric, false, ""},
      // Refused by both: too short to decode.
      {"short int", ColumnType::kInt, true, Le(1, 1)},
      {"short long", ColumnType::kLong, true, Le(1, 3)},
      {"short double", ColumnType::kDouble, true, Le(1, 7)},
      {"short guid", ColumnType::kGuid, true, guid.substr(0, 15)},
      {"short numeric", ColumnType::kNumeric, true, numeric_pos.substr(0, 16)},
  };
  for (const Case& c : cases) {
    // Each case runs in both directions, since descending changes every encoder.
    for (bool ascending : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (ascending ? "" : " descending"));
      KeyColumnSpec spec;
      spec.type = c.type;
      spec.ascending = ascending;
      const Bytes stored(reinterpret_cast<const uint8_t*>(c.stored.data()),
                         c.stored.size());
      Value value;
      bool decodes = true;
      // A Bool's value is the null-mask bit itself, with no stored bytes.
      if (c.type == ColumnType::kBool) {
        value.kind = Value::Kind::kBool;
        value.b = c.present;
      } else if (c.present) {
        // Only a present column is decoded. A clear bit leaves the default Value, which the null
        // cases compare against.
        Result<Value> v = DecodeFixedValue(c.type, stored, 0);
        decodes = v.ok();
        if (decodes) value = *v;
      }
      uint8_t key[kMaxStoredColumnKey];
      const size_t n = WriteStoredColumnKey(spec, c.present, stored, key);
      // When decoding fails, the stored-bytes path must refuse as well, by returning 0.
      if (!decodes) {
        EXPECT_EQ(n, 0u);
        continue;
      }
      ASSERT_TRUE(HasStoredColumnKey(c.type));
      std::vector<uint8_t> from_value;
      ASSERT_TRUE(AppendColumnKey(spec, value, &from_value).ok());
      // The bytes must equal AppendColumnKey's output exactly, flag included.
      EXPECT_EQ(std::vector<uint8_t>(key, key + n), from_value);
    }
  }
}

// Columns whose keys need more than their stored bytes are left to the
// Value path.
TEST(IndexKey, StoredBytesRefuseOtherTypes) {
  // Variable-width types plus BigInt, which has a width but no key.
  const ColumnType types[] = {ColumnType::kText,   ColumnType::kMemo,
                              ColumnType::kBinary, ColumnType::kOle,
                              ColumnType::kBigInt, ColumnType::kComplex};
  const uint8_t stored[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (ColumnType type : types) {
    SCOPED_TRACE(ColumnTypeName(type));
    KeyColumnSpec spec;
    spec.type = type;
    uint8_t key[kMaxStoredColumnKey];
    EXPECT_FALSE(HasStoredColumnKey(type));
    // Both the present and the absent case are refused, so even a null key is not written for
    // these types.
    EXPECT_EQ(WriteStoredColumnKey(spec, true, stored, key), 0u);
    EXPECT_EQ(WriteStoredColumnKey(spec, false, stored, key), 0u);
  }
}

// Corpus oracle. The text code tables were measured on one-character rows
// of the testIndexCodes files only; every other text key (other files,
// longer values, descending and multi-column indexes) is held out.
TEST(IndexKeyCorpus, RegeneratedKeysEqualStoredKeys) {
  if (!testdata::HaveCorpus()) {
    GTEST_SKIP() << "corpus not found at " << testdata::CorpusDir()
                 << " (set HVQ_CORPUS_DIR)";
  }
  // Counts per index column family: [0] equal keys, [1] differing keys, [2] refused as not
  // encodable.
  std::map<std::string, std::array<size_t, 3>> by_type;  // equal, differ, n/a
  // Equal text keys from files other than the testIndexCodes ones, which the code tables were not
  // measured on.
  size_t held_out_text = 0;
  std::map<JetVersion, size_t> text_equal;  // whole text keys, any file
  for (const auto& cf : testdata::CorpusFiles()) {
    OpenOptions options;
    options.password = testdata::CorpusPassword(cf.row);
    auto db =
        Database::Open((testdata::CorpusDir() / cf.path).string(), options);
    ASSERT_TRUE(db.ok()) << cf.path << ": " << db.status().ToString();
    const bool codes_file = cf.path.find("testIndexCodes") != std::string::npos;
    for (const TableInfo& t : (*db)->Tables(/*include_system=*/true)) {
      auto def = (*db)->ReadTableDef(t.tdef_page);
      ASSERT_TRUE(def.ok()) << def.status().ToString();
      // Rows are keyed by page and row number, so each index entry can find the row it points to.
      std::map<std::pair<uint32_t, uint8_t>, std::vector<Value>> rows;
      ASSERT_TRUE((*db)
                      ->ScanRows(*def,
                                 [&](const RowLocation& l,
                                     const std::vector<Value>& v) {
                                   rows[{l.page, l.row}] = v;
                                   return true;
                                 })
                      .ok());
      for (const RealIndexDef& index : def->real_indexes) {
        // The family name is the column type names, each followed by a space, as the list checked
        // at the end spells them.
        std::string family;
        bool text = false;
        for (const IndexColumn& ic : index.columns) {
          const ColumnDef* col = def->FindColumn(ic.column_number);
          ASSERT_NE(col, nullptr);
          family += std::string(ColumnTypeName(col->type)) + " ";
          text = text || col->is_text();
        }
        auto entries =
            ReadIndexEntries(PageSourceFor((*db)->pages()), index.first_page);
        ASSERT_TRUE(entries.ok()) << entries.status().ToString();
        for (const IndexEntry& e : *entries) {
          auto row = rows.find({e.data_page, e.data_row});
          ASSERT_NE(row, rows.end());
          auto key = EncodeIndexKey((*db)->format(), *def, index, row->second);
          auto& counts = by_type[family];
          // The only acceptable refusal is NotSupported; any other error fails the test.
          if (!key.ok()) {
            EXPECT_EQ(key.status().code(), StatusCode::kNotSupported)
                << key.status().ToString();
            ++counts[2];
            continue;
          }
          const bool equal = *key == e.key;
          ++counts[equal ? 0 : 1];
          EXPECT_TRUE(equal)
              << cf.path << " table " << t.name << " index " << family
              << "row page " << e.data_page << " row " << int(e.data_row);
          if (equal && text && !codes_file) ++held_out_text;
          if (equal && text) ++text_equal[(*db)->format().version];
        }
      }
    }
  }
  size_t compared = 0;
  for (const auto& [family, c] : by_type) {
    std::printf("  %-28s equal %6zu  differ %zu  not encodable %zu\n",
                family.c_str(), c[0], c[1], c[2]);
    compared += c[0];
  }
  std::printf("held-out text keys equal: %zu\n", held_out_text);
  std::printf("text keys equal: Jet 3 %zu, Jet 4 %zu\n",
              text_equal[JetVersion::kJet3], text_equal[JetVersion::kJet4]);
  // The lower bounds keep the test from passing on a corpus that is mostly skipped or refused.
  EXPECT_GT(compared, 25000u);
  EXPECT_GT(held_out_text, 1500u);
  EXPECT_GT(text_equal[JetVersion::kJet3], 1000u);
  EXPECT_GT(text_equal[JetVersion::kJet4], 1000u);
  // Every listed family must have matched more than ten stored keys.
  for (const char* family :
       {"Boolean ", "Byte ", "Integer ", "Long ", "Currency ", "Single ",
        "Double ", "DateTime ", "GUID ", "Text ", "Memo "}) {
    EXPECT_GT(by_type[family][0], 10u) << family;
  }
}

// What a compactor does, on the rows where they already are: entries built
// from each live row's values (IndexCoversRow, EncodeIndexKey) and sorted
// with CompareIndexEntries equal the source index entry for entry, for
// every corpus index whose keys are all encodable.
TEST(IndexKeyCorpus, EntriesRebuiltFromRowsEqualTheSourceIndex) {
  if (!testdata::HaveCorpus()) {
    GTEST_SKIP() << "corpus not found at " << testdata::CorpusDir();
  }
  size_t rebuilt = 0, skipped = 0;
  for (const auto& cf : testdata::CorpusFiles()) {
    OpenOptions options;
    options.password = testdata::CorpusPassword(cf.row);
    auto db =
        Database::Open((testdata::CorpusDir() / cf.path).string(), options);
    ASSERT_TRUE(db.ok()) << cf.path;
    for (const TableInfo& t : (*db)->Tables(true)) {
      auto def = (*db)->ReadTableDef(t.tdef_page);
      ASSERT_TRUE(def.ok());
      if (def->real_indexes.empty()) continue;
      // The rows keep their locations, since the rebuilt entries point at the same pages and rows
      // as the source.
      std::vector<std::pair<RowLocation, std::vector<Value>>> rows;
      ASSERT_TRUE((*db)
                      ->ScanRows(*def,
                                 [&](const RowLocation& l,
                                     const std::vector<Value>& v) {
                                   rows.emplace_back(l, v);
                                   return true;
                                 })
                      .ok());
      for (const RealIndexDef& index : def->real_indexes) {
        std::vector<IndexEntry> built;
        bool encodable = true;
        for (const auto& [loc, values] : rows) {
          // Rows that an ignore-nulls index leaves out get no entry, as in the source index.
          if (!IndexCoversRow(*def, index, values)) continue;
          auto key = EncodeIndexKey((*db)->format(), *def, index, values);
          if (!key.ok()) {
            // One key that cannot be encoded leaves the whole index unrebuilt and counted as
            // skipped.
            encodable = false;
            break;
          }
          IndexEntry e;
          e.key = std::move(*key);
          e.data_page = loc.page;
          e.data_row = loc.row;
          built.push_back(std::move(e));
        }
        if (!encodable) {
          ++skipped;
          continue;
        }
        // Entries are put into the index's order with CompareIndexEntries before the lists are
        // compared.
        std::sort(built.begin(), built.end(),
                  [](const IndexEntry& a, const IndexEntry& b) {
                    return CompareIndexEntries(a, b) < 0;
                  });
        auto source =
            ReadIndexEntries(PageSourceFor((*db)->pages()), index.first_page);
        ASSERT_TRUE(source.ok());
        // Both keys and row locations must match, entry for entry.
        EXPECT_EQ(built, *source) << cf.path << " table " << t.name;
        ++rebuilt;
      }
    }
  }
  std::printf(
      "%zu indexes rebuilt from rows equal their source, %zu with "
      "keys we cannot encode\n",
      rebuilt, skipped);
  EXPECT_GT(rebuilt, 1500u);
}

}  // namespace
}  // namespace hvq::jet

// ASCII case folding for names and keywords (catalog names, installer
// attributes, file extensions). Only A-Z and a-z fold; every other byte,
// UTF-8 included, compares as it is, whatever the process locale.
#ifndef HVQ_PLATFORM_ASCII_H_
#define HVQ_PLATFORM_ASCII_H_

#include <string>
#include <string_view>

namespace hvq {

inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

inline bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace hvq

#endif  // HVQ_PLATFORM_ASCII_H_

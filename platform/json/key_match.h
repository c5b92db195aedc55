// Go's rule for finding the member of an object key when no member has exactly that key:
// equal under Unicode simple case folding (bytes.EqualFold). Member keys are ASCII, so
// besides ASCII letters only the Kelvin sign (U+212A, folds to k) and the long s (U+017F,
// folds to s) can match.
#pragma once

#include <string_view>

namespace platform::json::detail {

inline bool fold_equal(std::string_view key, std::string_view name) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  // Every letter of the name takes one byte of the key, or two or three for the two
  // special letters.
  if (key.size() < name.size() || key.size() > 3 * name.size()) return false;
  std::size_t j = 0;
  for (std::size_t i = 0; i < key.size(); ++j) {
    if (j == name.size()) return false;
    const unsigned char c = key[i];
    const unsigned char n = lower(name[j]);
    if (c < 0x80) {
      if (lower(c) != n) return false;
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      if (n != 'k') return false;
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      if (n != 's') return false;
      i += 2;
    } else {
      return false;
    }
  }
  return j == name.size();
}

}  // namespace platform::json::detail

// Reading JSON's backslash escapes, for the readers that look at escapes themselves rather
// than through Boost.JSON's parser: the decoder's rewrite of lone surrogates (decoder.cpp),
// reencode_any's one pass (reencode.cpp) and the syntax check (syntax.cpp).
#pragma once

#include <cstdint>

namespace platform::json::detail {

// The value of the hex digit c, or -1.
constexpr int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr bool is_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// The UTF-16 code unit of the \uXXXX escape that [p, end) starts with, or -1 when it starts
// with none.
inline int unicode_escape(const unsigned char* p, const unsigned char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int unit = 0;
  for (int k = 2; k < 6; ++k) {
    const int h = hex_digit(p[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// Reads the escape at p (a backslash) as the code point it stands for: a pair of surrogate
// escapes as one code point, and a lone surrogate as U+FFFD, as Go reads them. Returns the
// first byte after the escape, or nullptr when it is not a valid escape.
inline const unsigned char* read_escape(const unsigned char* p, const unsigned char* end,
                                        std::uint32_t& cp) {
  if (end - p < 2) return nullptr;
  switch (p[1]) {
    case '"':
    case '\\':
    case '/':
      cp = p[1];
      return p + 2;
    case 'b':
      cp = '\b';
      return p + 2;
    case 'f':
      cp = '\f';
      return p + 2;
    case 'n':
      cp = '\n';
      return p + 2;
    case 'r':
      cp = '\r';
      return p + 2;
    case 't':
      cp = '\t';
      return p + 2;
    case 'u':
      break;
    default:
      return nullptr;
  }
  const int unit = unicode_escape(p, end);
  if (unit < 0) return nullptr;
  p += 6;
  if (is_high_surrogate(unit)) {
    const int low = unicode_escape(p, end);
    if (is_low_surrogate(low)) {
      cp = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
           (static_cast<std::uint32_t>(low) - 0xDC00);
      return p + 6;
    }
  }
  cp = is_surrogate(unit) ? 0xFFFD : static_cast<std::uint32_t>(unit);
  return p;
}

}  // namespace platform::json::detail

// Code points of UTF-8 text, read the way Go's unicode/utf8 reads them: a byte that does not
// start a valid, shortest-form sequence is one replacement character U+FFFD of width 1. The
// one UTF-8 decoder of the platform: the JSON reader and writer and the URL quoting use it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

inline constexpr char32_t replacement_char = 0xFFFD;

struct Rune {
  char32_t code = replacement_char;
  std::size_t size = 0;  // bytes taken; 0 only for empty input
  bool valid = false;    // false for the replacement of an invalid byte (and for empty input)
};

// The first code point of s. Inline: the JSON writers call it for every non-ASCII sequence.
inline Rune decode_rune(std::string_view s) {
  if (s.empty()) return {replacement_char, 0, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  const Rune invalid{replacement_char, 1, false};
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t code = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return invalid;
  }
  if (s.size() < n || p[1] < lo || p[1] > hi) return invalid;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return invalid;
    code = (code << 6) | (p[i] & 0x3F);
  }
  return {code, n, true};
}

// Writes the UTF-8 form of the code point c (at most U+10FFFF) to out, which has room for
// four bytes, and returns the number of bytes written.
std::size_t encode_rune(char32_t c, char* out);

// s itself when it is valid UTF-8; otherwise a copy of it in buffer with every invalid byte
// replaced by U+FFFD, the code points a Go range loop reads from s.
std::string_view replace_invalid(std::string_view s, std::string& buffer);

// The Unicode White_Space property (Go's unicode.IsSpace): tab, line feed, vertical tab,
// form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c);

// s without its leading and trailing white space (Go's strings.TrimSpace).
std::string_view trim_space(std::string_view s);

}  // namespace platform::text

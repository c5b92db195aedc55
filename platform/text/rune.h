// Code points of UTF-8 text, read the way Go's unicode/utf8 reads them: a byte that does not
// start a valid, shortest-form sequence is one replacement character U+FFFD of width 1.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::text {

inline constexpr char32_t replacement_char = 0xFFFD;

struct Rune {
  char32_t code = replacement_char;
  std::size_t size = 0;  // bytes taken; 0 only for empty input
  bool valid = false;    // false for the replacement of an invalid byte (and for empty input)
};

// The first code point of s.
Rune decode_rune(std::string_view s);

// The Unicode White_Space property (Go's unicode.IsSpace): tab, line feed, vertical tab,
// form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c);

// s without its leading and trailing white space (Go's strings.TrimSpace).
std::string_view trim_space(std::string_view s);

}  // namespace platform::text

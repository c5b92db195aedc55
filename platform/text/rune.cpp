#include "platform/text/rune.h"

namespace platform::text {
namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Rune decode_rune(std::string_view s) {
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
    if (!continuation(p[i])) return invalid;
    code = (code << 6) | (p[i] & 0x3F);
  }
  return {code, n, true};
}

bool is_space(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty()) {
    Rune r = decode_rune(s);
    if (!r.valid || !is_space(r.code)) break;
    s.remove_prefix(r.size);
  }
  // From the end: find the last code point that is not a space by walking forwards once,
  // since a UTF-8 sequence can only be told from its start.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decode_rune(s.substr(i));
    i += r.size;
    if (!r.valid || !is_space(r.code)) end = i;
  }
  return s.substr(0, end);
}

}  // namespace platform::text

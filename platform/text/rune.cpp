#include "platform/text/rune.h"

#include <cstdint>
#include <cstring>

namespace platform::text {
namespace {

// Index of the first byte >= 0x80 at or after from, or s.size(): eight bytes at a time.
std::size_t first_non_ascii(std::string_view s, std::size_t from) {
  std::size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::size_t encode_rune(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

std::string_view replace_invalid(std::string_view s, std::string& buffer) {
  std::size_t i = first_non_ascii(s, 0);
  // Find the first invalid byte; most non-ASCII texts are valid and need no copy.
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i = first_non_ascii(s, i);
      continue;
    }
    const Rune r = decode_rune(s.substr(i));
    if (!r.valid) break;
    i += r.size;
  }
  if (i == s.size()) return s;
  buffer.assign(s.data(), i);
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      buffer.push_back(s[i++]);
      continue;
    }
    const Rune r = decode_rune(s.substr(i));
    if (r.valid) {
      buffer.append(s.data() + i, r.size);
    } else {
      buffer.append("\xEF\xBF\xBD");
    }
    i += r.size;
  }
  return buffer;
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

#include "platform/json/utf8.h"

#include <cstdint>
#include <cstring>

namespace platform::json::utf8 {
namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Index of the first byte >= 0x80 at or after from, or s.size().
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

std::size_t sequence_length(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && continuation(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    // E0 needs A0..BF (no overlong forms), ED needs 80..9F (no surrogates).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && continuation(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    // F0 needs 90..BF (no overlong forms), F4 needs 80..8F (nothing above U+10FFFF).
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
  }
  return 0;
}

std::string_view repair(std::string_view s, std::string& buffer) {
  std::size_t i = first_non_ascii(s, 0);
  if (i == s.size()) return s;
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  // Find the first invalid byte; most non-ASCII texts are valid and need no copy.
  std::size_t bad = s.size();
  while (i < s.size()) {
    if (bytes[i] < 0x80) {
      i = first_non_ascii(s, i);
      continue;
    }
    std::size_t len = sequence_length(bytes + i, s.size() - i);
    if (len == 0) {
      bad = i;
      break;
    }
    i += len;
  }
  if (bad == s.size()) return s;
  buffer.assign(s.data(), bad);
  i = bad;
  while (i < s.size()) {
    if (bytes[i] < 0x80) {
      buffer.push_back(s[i++]);
      continue;
    }
    std::size_t len = sequence_length(bytes + i, s.size() - i);
    if (len == 0) {
      buffer.append("\xEF\xBF\xBD");
      ++i;
    } else {
      buffer.append(s.data() + i, len);
      i += len;
    }
  }
  return buffer;
}

}  // namespace platform::json::utf8

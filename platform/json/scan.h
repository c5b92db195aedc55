// The byte scan under both string writers (writer.cpp, reencode.cpp): how many leading bytes
// of a text can be copied to a JSON string as they are. Most strings need no escape at all,
// so this runs 16 bytes at a time where the target has SSE2.
#pragma once

#include <array>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::json::detail {

// True for the bytes a string writer must look at: '"', '\\', control characters, the
// HTML-sensitive '<', '>' and '&', and every byte >= 0x80 (checked as UTF-8).
inline constexpr std::array<bool, 256> kStringSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

// For each byte that a string writer must look at: the letter of its short escape ('n',
// '"', ...), 'u' for a \u00XX escape, or 'x' for bytes >= 0x80 (checked as UTF-8); 0 for
// bytes written as they are.
inline constexpr std::array<char, 256> kEscapeKind = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  for (int c = 0x80; c < 0x100; ++c) t[c] = 'x';
  return t;
}();

#if defined(__SSE2__)
// A bit per special byte of v.
inline unsigned special_mask(__m128i v) {
  // Signed compare: bytes >= 0x80 are negative, so "less than 0x20" catches them too.
  __m128i hit = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
inline bool any_special(__m128i v) { return special_mask(v) != 0; }
#endif

// The number of leading bytes of p[0..n) that are not special.
inline std::size_t plain_prefix(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const unsigned mask = special_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < n && !kStringSpecial[p[i]]) ++i;
  return i;
}

}  // namespace platform::json::detail

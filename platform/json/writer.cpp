#include "platform/json/writer.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/json/scan.h"
#include "platform/text/rune.h"

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u00(std::string& out, unsigned char c) {
  const char text[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(text, sizeof text);
}

template <class Float>
void encode_float(std::string& out, Float value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  const Float abs = std::fabs(value);
  // Whole numbers below 1e15 are exact in both types and most common: print them directly.
  if (abs < Float(1e15) && value == static_cast<Float>(static_cast<std::int64_t>(value)) &&
      !(value == 0 && std::signbit(value))) {
    encode_integer(out, static_cast<std::int64_t>(value));
    return;
  }
  const bool exponent = abs != 0 && (abs < Float(1e-6) || abs >= Float(1e21));
  // The shortest digits that read back to value, in the form d.ddde[+-]XX. std::to_chars
  // in fixed form would spell out the exact value of large numbers instead
  // (123456789012345683968 where Go writes 123456789012345680000).
  char buffer[64];
  auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view text(buffer, end - buffer);
  if (exponent) {
    // Go's encoder turns "e-07" into "e-7" (but keeps "e+21").
    const std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
    } else {
      out.append(text);
    }
    return;
  }
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e_pos = text.find('e');
  int exp = 0;
  std::from_chars(text.data() + e_pos + (text[e_pos + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exp);
  char digit_buffer[32];
  std::size_t count_digits = 0;
  digit_buffer[count_digits++] = text[0];
  for (std::size_t k = 2; k < e_pos; ++k) digit_buffer[count_digits++] = text[k];  // skip "d."
  const std::string_view digits(digit_buffer, count_digits);
  const int count = static_cast<int>(count_digits);
  if (exp >= count - 1) {
    out.append(digits);
    out.append(exp - (count - 1), '0');
  } else if (exp >= 0) {
    out.append(digits.substr(0, exp + 1));
    out.push_back('.');
    out.append(digits.substr(exp + 1));
  } else {
    out.append("0.");
    out.append(-exp - 1, '0');
    out.append(digits);
  }
}

// Writes s of at most 32 bytes, quoted, when it has nothing to escape, and returns true;
// false otherwise. Most strings in replies are short: the check is two overlapping loads
// (of 4, 8 or 16 bytes) and one compare, and the text is stored with the same two pieces.
// (Not through a buffer on the stack: loading it again right after the narrower stores that
// filled it would stall.)
bool encode_short_plain(std::string& out, const char* p, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 4) {
    const std::size_t at = out.size();
    if (n >= 16) {
      const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
      if (detail::special_mask(head) | detail::special_mask(tail)) return false;
      out.append(n + 2, '"');
      char* d = out.data() + at + 1;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), head);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), tail);
    } else if (n >= 8) {
      std::uint64_t head, tail;
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, p + n - 8, 8);
      if (detail::any_special(
              _mm_set_epi64x(static_cast<long long>(tail), static_cast<long long>(head)))) {
        return false;
      }
      out.append(n + 2, '"');
      char* d = out.data() + at + 1;
      std::memcpy(d, &head, 8);
      std::memcpy(d + n - 8, &tail, 8);
    } else {
      std::uint32_t head, tail;
      std::memcpy(&head, p, 4);
      std::memcpy(&tail, p + n - 4, 4);
      if (detail::any_special(_mm_set_epi32(static_cast<int>(tail), static_cast<int>(head),
                                            static_cast<int>(tail), static_cast<int>(head)))) {
        return false;
      }
      out.append(n + 2, '"');
      char* d = out.data() + at + 1;
      std::memcpy(d, &head, 4);
      std::memcpy(d + n - 4, &tail, 4);
    }
    return true;
  }
#endif
  if (n > 16) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (detail::kStringSpecial[static_cast<unsigned char>(p[i])]) return false;
  }
  out.push_back('"');
  out.append(p, n);
  out.push_back('"');
  return true;
}

}  // namespace

void encode_string(std::string& out, std::string_view s) {
  if (s.size() <= 32 && encode_short_plain(out, s.data(), s.size())) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = detail::plain_prefix(bytes, n);
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  for (;;) {
    i += detail::plain_prefix(bytes + i, n - i);
    if (i == n) break;
    const unsigned char c = bytes[i];
    const char kind = detail::kEscapeKind[c];
    if (kind == 'x') {
      const text::Rune rune = text::decode_rune(s.substr(i));
      const bool separator = rune.code == 0x2028 || rune.code == 0x2029;
      if (rune.valid && !separator) {
        i += rune.size;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (!rune.valid) {
        out.append("\\ufffd");
      } else {
        out.append(rune.code == 0x2028 ? "\\u2028" : "\\u2029");
      }
      i += rune.size;
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    if (kind == 'u') {
      append_u00(out, c);
    } else {
      const char text[] = {'\\', kind};
      out.append(text, 2);
    }
    start = ++i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void encode_number(std::string& out, double value) { encode_float(out, value); }
void encode_number(std::string& out, float value) { encode_float(out, value); }

namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies of compact values are mostly whole texts: bytes are appended in runs, one run from
// each dropped blank or escaped byte to the next.
struct Runs {
  std::string& out;
  const char* text;
  std::size_t from = 0;  // first byte not yet copied
  void flush(std::size_t to) { out.append(text + from, to - from); }
};

// Passes the string that starts at b[i] (its opening quote), escaping '<', '>', '&', U+2028
// and U+2029; returns the index after its closing quote (or n).
std::size_t compact_string(Runs& runs, const unsigned char* b, std::size_t i, std::size_t n) {
  ++i;
  for (;;) {
    // Only '"', '\\', '<', '>', '&' and U+2028/U+2029 matter; the scan stops at a few more
    // (other bytes >= 0x80, control bytes), which stay as they are.
    i += detail::plain_prefix(b + i, n - i);
    if (i >= n) return n;
    const unsigned char c = b[i];
    if (c == '"') return i + 1;
    if (c == '\\') {
      i += 2;  // the escaped byte cannot end the string
      if (i > n) return n;
    } else if (c == '<' || c == '>' || c == '&') {
      runs.flush(i);
      append_u00(runs.out, c);
      runs.from = ++i;
    } else if (c == 0xE2 && i + 2 < n && b[i + 1] == 0x80 &&
               (b[i + 2] == 0xA8 || b[i + 2] == 0xA9)) {
      runs.flush(i);
      runs.out.append(b[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      runs.from = i;
    } else {
      ++i;
    }
  }
}

}  // namespace

std::size_t compact_value(std::string& out, std::string_view json, std::size_t& tokens) {
  const auto* b = reinterpret_cast<const unsigned char*>(json.data());
  const std::size_t n = json.size();
  Runs runs{out, json.data()};
  std::size_t i = 0, depth = 0;
  tokens = 0;
  do {
    if (i < n && is_blank(b[i])) {
      runs.flush(i);
      while (i < n && is_blank(b[i])) ++i;
      runs.from = i;
    }
    if (i == n) break;
    const unsigned char c = b[i];
    if (c == ',' || c == ':') {
      ++i;
      continue;  // a separator is inside a value: depth > 0
    }
    ++tokens;
    if (c == '"') {
      i = compact_string(runs, b, i, n);
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
      ++i;
    } else {
      // A number or one of the literals true, false and null.
      const std::size_t start = i;
      while (i < n && ((b[i] >= '0' && b[i] <= '9') || (b[i] >= 'a' && b[i] <= 'z') ||
                       b[i] == '-' || b[i] == '+' || b[i] == '.' || b[i] == 'E')) {
        ++i;
      }
      if (i == start) ++i;
    }
  } while (depth > 0);
  runs.flush(i);
  return i;
}

}  // namespace platform::json

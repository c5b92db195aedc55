#include "platform/json/writer.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/json/scan.h"
#include "platform/json/utf8.h"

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
      const std::size_t len = utf8::sequence_length(bytes + i, n - i);
      const bool separator = len == 3 && c == 0xE2 && bytes[i + 1] == 0x80 &&
                             (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9);
      if (len != 0 && !separator) {
        i += len;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (len == 0) {
        out.append("\\ufffd");
        i += 1;
      } else {
        out.append(bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      }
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

void compact(std::string& out, std::string_view json) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(json.data());
  const std::size_t n = json.size();
  bool in_string = false;
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < n) {
    // Inside a string only '"', '\\' and what needs escaping matter: skip the rest at once.
    if (in_string) i += detail::plain_prefix(bytes + i, n - i);
    if (i == n) break;
    const unsigned char c = bytes[i];
    if (c == '<' || c == '>' || c == '&') {
      out.append(json.data() + start, i - start);
      append_u00(out, c);
      start = i + 1;
    } else if (c == 0xE2 && i + 2 < n && bytes[i + 1] == 0x80 &&
               (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
      out.append(json.data() + start, i - start);
      out.append(bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 2;
      start = i + 1;
    } else if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      out.append(json.data() + start, i - start);
      start = i + 1;
    }
    ++i;
  }
  if (start < n) out.append(json.data() + start, n - start);
}

}  // namespace platform::json

/*
 * Writes a string in double quotes with Go's escapes, appending to a caller's buffer or returning
 * a new string. append_quoted takes ASCII bytes one at a time and decodes anything else as a rune,
 * which it copies, escapes by code point or, when invalid, escapes as a single byte. Each turn of
 * the loop removes what it handled from the front of the input.
 */
#include "platform/text/quote.h"

#include <cstdint>

#include "platform/text/rune.h"

namespace platform::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Go's unicode.IsPrint for code points above ASCII, without the full Unicode tables: the
// controls, separators, format characters, private-use areas and noncharacters are
// non-printable; unassigned code points count as printable. Only error texts depend on it.
bool is_print(char32_t r) {
  if (r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x8E2 || r == 0x1680 ||
      r == 0x180E || r == 0x3000 || r == 0xFEFF) {
    return false;
  }
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Ignoring the lowest bit catches the last two code points of every plane, such as 0xFFFE,
  // 0xFFFF and 0x1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000) return false;  // tags, variation selectors supplement, private use
  return true;
}

void append_hex(std::string& out, char prefix, std::uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      s.remove_prefix(1);
      switch (c) {
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '"':
          out += "\\\"";
          continue;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_hex(out, 'x', c, 2);
          } else {
            out += static_cast<char>(c);
          }
          // Inside the switch, continue acts on the while loop, so an ASCII byte never reaches the
          // rune decoding below.
          continue;
      }
    }
    const text::Rune rune = text::decode_rune(s);
    if (!rune.valid) {
      append_hex(out, 'x', c, 2);
      // Dropping just one byte lets decoding start afresh at the next, so valid text after a bad
      // byte is kept.
      s.remove_prefix(1);
      continue;
    }
    if (is_print(rune.code)) {
      out.append(s.substr(0, rune.size));
    } else if (rune.code < 0x10000) {
      append_hex(out, 'u', rune.code, 4);
    } else {
      append_hex(out, 'U', rune.code, 8);
    }
    s.remove_prefix(rune.size);
  }
  out += '"';
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

}  // namespace platform::text

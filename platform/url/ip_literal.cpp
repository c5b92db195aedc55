/*
 * Validates address text without producing an address: success means the syntax is that of an IPv6
 * address. check_ip_literal picks the grammar from the first '.', ':' or '%' it meets, and
 * check_ipv6 hands a dotted tail to check_ipv4. Both work on views of one input and return at the
 * first error, which quotes the whole input and, where it helps, the part still unread.
 */
#include "platform/url/ip_literal.h"

#include <string>

#include "platform/text/quote.h"
#include "platform/url/error.h"

namespace platform::url {
namespace {

// netip's parse error: `ParseAddr("in"): msg (at "rest")`, wrapped as an invalid host.
platform::Error addr_error(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "invalid host: ParseAddr(";
  text::append_quoted(text, in);
  text += "): ";
  text += msg;
  if (!at.empty()) {
    text += " (at ";
    text::append_quoted(text, at);
    text += ')';
  }
  return platform::Error(errc::invalid_ip_literal, std::move(text));
}

// Dotted quad in in[off, end); errors quote the whole input, as netip does for an IPv4
// tail of an IPv6 address.
Result<void> check_ipv4(std::string_view in, std::size_t off, std::size_t end) {
  const std::string_view s = in.substr(off, end - off);
  int val = 0;
  int digits = 0;
  int dots = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // A lone "0" is a valid octet; the error comes only when another digit follows it, as in
      // "01".
      if (digits == 1 && val == 0) return addr_error(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so val never exceeds 2559 and cannot overflow, however long the
      // run of digits.
      if (val > 255) return addr_error(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // Catches an empty octet at the start, at the end or between two dots: ".1.2.3", "1.2.3."
      // and "1..2.3".
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return addr_error(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      if (dots == 3) return addr_error(in, "IPv4 address too long");
      ++dots;
      val = 0;
      digits = 0;
    } else {
      return addr_error(in, "unexpected character", s.substr(i));
    }
  }
  if (dots < 3) return addr_error(in, "IPv4 address too short");
  return {};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<void> check_ipv6(std::string_view in) {
  std::string_view s = in;
  if (const auto pct = s.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == s.size()) return addr_error(in, "zone must be a non-empty string");
    s = s.substr(0, pct);
  }
  const std::size_t end = s.size();  // where the address ends (the zone follows)
  int bytes = 0;                     // bytes of the 16-byte address filled so far
  // Value of bytes at the point where "::" stood, or -1 while none has been seen; later code only
  // tests the sign.
  int ellipsis = -1;
  // A leading "::" is taken here because the loop expects a digit at the start of each round. "::"
  // alone is the all-zero address and ends the check.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return {};
  }
  while (bytes < 16) {
    std::size_t off = 0;
    unsigned acc = 0;
    for (; off < s.size(); ++off) {
      const int h = hex_value(s[off]);
      if (h < 0) break;
      acc = (acc << 4) + static_cast<unsigned>(h);
      if (off > 3) return addr_error(in, "each group must have 4 or less digits", s);
      if (acc > 0xFFFF) return addr_error(in, "IPv6 field has value >=2^16", s);
    }
    if (off == 0) {
      return addr_error(in, "each colon-separated field must have at least one digit", s);
    }
    // The digits just read were the first octet, not a hex group. They have not been removed from
    // s, so check_ipv4 sees the quad from its start.
    if (off < s.size() && s[off] == '.') {
      // Without "::" the quad must follow exactly six groups, 12 bytes; with "::" it only has to
      // fit.
      if (ellipsis < 0 && bytes != 12) {
        return addr_error(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s);
      }
      if (bytes + 4 > 16) {
        return addr_error(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      }
      if (auto r = check_ipv4(in, end - s.size(), end); !r) return r;
      s = {};
      bytes += 4;
      break;
    }
    bytes += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return addr_error(in, "unexpected character, want colon", s);
    if (s.size() == 1) return addr_error(in, "colon must be followed by more characters", s);
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return addr_error(in, "multiple :: in address", s);
      ellipsis = bytes;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text is left over only when 16 bytes were filled first: in "1:2:3:4:5:6:7:8:9" the "9"
  // remains.
  if (!s.empty()) return addr_error(in, "trailing garbage after address", s);
  // Fewer than 16 bytes need a "::" to fill the gap, while 16 leave it nothing to stand for:
  // "1:2:3:4:5:6:7:8::" fails.
  if (bytes < 16) {
    if (ellipsis < 0) return addr_error(in, "address string too short");
  } else if (ellipsis >= 0) {
    return addr_error(in, "the :: must expand to at least one field of zeros", s);
  }
  return {};
}

}  // namespace

Result<void> check_ip_literal(std::string_view address) {
  for (const char c : address) {
    switch (c) {
      case '.':
        // A well-formed quad is still refused, with a different error from that for a malformed
        // one.
        if (auto r = check_ipv4(address, 0, address.size()); !r) return r;
        return platform::Error(errc::invalid_ip_literal, "invalid IP-literal");
      case ':':
        return check_ipv6(address);
      case '%':
        return addr_error(address, "missing IPv6 address");
      default:
        break;
    }
  }
  return addr_error(address, "unable to parse IP");
}

}  // namespace platform::url

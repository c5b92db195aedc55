#include "platform/url/escape.h"

#include <array>

#include "platform/text/quote.h"
#include "platform/url/error.h"

namespace platform::url {
namespace {

constexpr int kModes = 7;

constexpr bool compute_should_escape(unsigned char c, Encoding mode) {
  if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9')) return false;
  if (mode == Encoding::host || mode == Encoding::zone) {
    // Host names keep the sub-delimiters, ':' for the port, '[' ']' for IPv6 literals, and
    // '<' '>' '"', which the parser refuses anyway since hosts cannot escape ASCII bytes.
    if (is_sub_delim(c)) return false;
    switch (c) {
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Encoding::path:
          // The path is handled as a whole, so only '?' (which would start the query) needs
          // escaping.
          return c == '?';
        case Encoding::path_segment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::user_password:
          // ':' separates the user from the password when parsing, so it is escaped too.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::query_component:
          return true;
        case Encoding::fragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Encoding::fragment) {
    // Of the sub-delimiters, fragments keep only these; '\'' stays escaped because callers
    // long relied on it.
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

using Table = std::array<std::array<bool, 256>, kModes>;

constexpr Table make_table() {
  Table t{};
  for (int m = 0; m < kModes; ++m) {
    for (int c = 0; c < 256; ++c) {
      t[m][c] = compute_should_escape(static_cast<unsigned char>(c), static_cast<Encoding>(m));
    }
  }
  return t;
}

constexpr Table kShouldEscape = make_table();

constexpr bool is_hex(char c) {
  return ('0' <= c && c <= '9') || ('a' <= c && c <= 'f') || ('A' <= c && c <= 'F');
}

constexpr unsigned char unhex(char c) {
  if ('0' <= c && c <= '9') return c - '0';
  if ('a' <= c && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

platform::Error escape_error(std::string_view s) {
  std::string text = "invalid URL escape ";
  text::append_quoted(text, s);
  return platform::Error(errc::invalid_escape, std::move(text));
}

platform::Error host_error(std::string_view s) {
  std::string text = "invalid character ";
  text::append_quoted(text, s);
  text += " in host name";
  return platform::Error(errc::invalid_host_character, std::move(text));
}

}  // namespace

bool should_escape(unsigned char c, Encoding mode) {
  return kShouldEscape[static_cast<int>(mode)][c];
}

void append_escaped(std::string& out, std::string_view s, Encoding mode) {
  const auto& table = kShouldEscape[static_cast<int>(mode)];
  std::size_t extra = 0;
  for (unsigned char c : s) {
    if (table[c] && !(c == ' ' && mode == Encoding::query_component)) extra += 2;
  }
  if (extra == 0) {
    if (mode != Encoding::query_component || s.find(' ') == std::string_view::npos) {
      out.append(s);
      return;
    }
  }
  out.reserve(out.size() + s.size() + extra);
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (!table[c]) {
      out += static_cast<char>(c);
    } else if (c == ' ' && mode == Encoding::query_component) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
}

std::string escape(std::string_view s, Encoding mode) {
  std::string out;
  append_escaped(out, s, mode);
  return out;
}

Result<std::string_view> unescape(std::string_view s, Encoding mode, std::string& buffer) {
  // Outside hosts and zones only '%' (and '+' in a query) matter: a text without them, as
  // most are, is found so by a library search, a value of megabytes in a millisecond.
  if (mode != Encoding::host && mode != Encoding::zone && s.find('%') == std::string_view::npos &&
      (mode != Encoding::query_component || s.find('+') == std::string_view::npos)) {
    return s;
  }
  // First pass validates, so that the common case (nothing to decode) costs no copy.
  bool needs_decoding = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      needs_decoding = true;
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
        return escape_error(s.substr(i, 3));
      }
      const std::string_view esc = s.substr(i, 3);
      const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // In a host, escapes may only stand for non-ASCII bytes, except "%25" which
      // introduces an IPv6 zone.
      if (mode == Encoding::host && v < 0x80 && esc != "%25") return escape_error(esc);
      // A zone may escape only bytes it could hold unescaped (and the space, which
      // Windows zone names contain).
      if (mode == Encoding::zone && esc != "%25" && v != ' ' && should_escape(v, Encoding::host)) {
        return escape_error(esc);
      }
      i += 3;
    } else {
      if (c == '+' && mode == Encoding::query_component) needs_decoding = true;
      if ((mode == Encoding::host || mode == Encoding::zone) &&
          static_cast<unsigned char>(c) < 0x80 && should_escape(c, mode)) {
        return host_error(s.substr(i, 1));
      }
      ++i;
    }
  }
  if (!needs_decoding) return s;
  buffer.clear();
  buffer.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      buffer += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Encoding::query_component) {
      buffer += ' ';
    } else {
      buffer += c;
    }
  }
  return std::string_view(buffer);
}

Result<std::string> unescape(std::string_view s, Encoding mode) {
  std::string buffer;
  auto decoded = unescape(s, mode, buffer);
  if (!decoded) return decoded.error();
  if (decoded->data() != s.data()) return buffer;
  return std::string(s);
}

bool escapes_to(std::string_view s, Encoding mode, std::string_view escaped) {
  const auto& table = kShouldEscape[static_cast<int>(mode)];
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::size_t j = 0;
  for (unsigned char c : s) {
    if (!table[c]) {
      if (j >= escaped.size() || escaped[j] != static_cast<char>(c)) return false;
      ++j;
    } else if (c == ' ' && mode == Encoding::query_component) {
      if (j >= escaped.size() || escaped[j] != '+') return false;
      ++j;
    } else {
      if (escaped.size() - j < 3 || escaped[j] != '%' || escaped[j + 1] != kUpperHex[c >> 4] ||
          escaped[j + 2] != kUpperHex[c & 15]) {
        return false;
      }
      j += 3;
    }
  }
  return j == escaped.size();
}

bool unescapes_to(std::string_view escaped, Encoding mode, std::string_view s) {
  if (mode == Encoding::host || mode == Encoding::zone) {
    // Hosts have extra rules; they are short and rare enough to decode.
    auto decoded = unescape(escaped, mode);
    return decoded && *decoded == s;
  }
  std::size_t j = 0;
  for (std::size_t i = 0; i < escaped.size(); ++i, ++j) {
    char c = escaped[i];
    if (c == '%') {
      if (i + 2 >= escaped.size() || !is_hex(escaped[i + 1]) || !is_hex(escaped[i + 2])) {
        return false;
      }
      c = static_cast<char>(unhex(escaped[i + 1]) << 4 | unhex(escaped[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Encoding::query_component) {
      c = ' ';
    }
    if (j >= s.size() || s[j] != c) return false;
  }
  return j == s.size();
}

bool valid_encoded(std::string_view s, Encoding mode) {
  for (unsigned char c : s) {
    // The sub-delimiters, ':' and '@' are valid in a path even where should_escape (which
    // is stricter than the RFC) would escape them; '[' ']' are left alone by browsers.
    if (is_sub_delim(c)) continue;
    switch (c) {
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (should_escape(c, mode)) return false;
    }
  }
  return true;
}

bool has_only_valid_escapes(std::string_view s) {
  for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
  }
  return true;
}

std::string path_escape(std::string_view s) { return escape(s, Encoding::path_segment); }

Result<std::string> path_unescape(std::string_view s) {
  return unescape(s, Encoding::path_segment);
}

std::string query_escape(std::string_view s) { return escape(s, Encoding::query_component); }

Result<std::string> query_unescape(std::string_view s) {
  return unescape(s, Encoding::query_component);
}

Result<std::string_view> query_unescape(std::string_view s, std::string& buffer) {
  return unescape(s, Encoding::query_component, buffer);
}

}  // namespace platform::url

// Percent-encoding with Go net/url's per-component rules: which bytes each part of a URL
// escapes, how escapes are decoded, and when a given escaping is a valid one.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace platform::url {

// RFC 3986's sub-delimiters: ! $ & ' ( ) * + , ; =
constexpr bool is_sub_delim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// The URL component a text belongs to; each escapes a different set of bytes.
enum class Encoding {
  path,             // a whole path: only '?' among the reserved bytes is escaped
  path_segment,     // one path segment: '/', ';', ',' and '?' escaped too
  host,             // host[:port]; escapes only allowed for non-ASCII bytes and "%25"
  zone,             // IPv6 zone identifier after "%25"
  user_password,    // userinfo: '@', '/', '?' and ':' escaped
  query_component,  // a query name or value: every reserved byte escaped, ' ' as '+'
  fragment,         // fragment: reserved bytes and "!()*" kept
};

// Whether byte c must be percent-encoded in the given component.
bool should_escape(unsigned char c, Encoding mode);

// Appends s to out with every byte that should_escape selects written as "%XX" (upper-case
// hex); in query components ' ' becomes '+'.
void append_escaped(std::string& out, std::string_view s, Encoding mode);
std::string escape(std::string_view s, Encoding mode);

// Decodes "%XX" escapes (and '+' to ' ' in query components). Errors: `invalid URL escape
// "%zz"` (the first three bytes from the bad '%'), and for hosts `invalid character "x" in
// host name` or an escape of an ASCII byte.
Result<std::string> unescape(std::string_view s, Encoding mode);
// The same as a view: s itself when it holds nothing to decode, else the decoded text,
// written over buffer (whose memory is reused from call to call).
Result<std::string_view> unescape(std::string_view s, Encoding mode, std::string& buffer);

// escape(s, mode) == escaped, without building the escaped text.
bool escapes_to(std::string_view s, Encoding mode, std::string_view escaped);

// unescape(escaped, mode) succeeds and equals s, without building the decoded text.
bool unescapes_to(std::string_view escaped, Encoding mode, std::string_view s);

// Whether s is an escaped form that decodes to something in the given component: every byte
// is one the component keeps, a sub-delimiter, '[', ']' or '%'.
bool valid_encoded(std::string_view s, Encoding mode);

// Whether every '%' in s begins a "%XX" escape.
bool has_only_valid_escapes(std::string_view s);

// Go's url.PathEscape / PathUnescape: s as one path segment.
std::string path_escape(std::string_view s);
Result<std::string> path_unescape(std::string_view s);

// Go's url.QueryEscape / QueryUnescape: s as a query name or value ('+' is a space).
std::string query_escape(std::string_view s);
Result<std::string> query_unescape(std::string_view s);
Result<std::string_view> query_unescape(std::string_view s, std::string& buffer);

}  // namespace platform::url

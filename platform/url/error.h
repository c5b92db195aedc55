// Error codes of URL parsing and escaping. The user-facing texts are those of Go's
// net/url (the upstream and its clients print them), so they travel as the Error's text.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error/error.h"

namespace platform::url {

enum class errc {
  invalid_escape = 1,      // a '%' not followed by two hex digits (or not allowed in a host)
  invalid_host_character,  // an ASCII byte that a host name cannot hold
  invalid_port,            // ":port" with a non-digit
  missing_bracket,         // "[" without "]" in a host
  invalid_ip_literal,      // a bracketed host that is not an IPv6 address
  control_character,       // a byte below 0x20 or 0x7f
  missing_scheme,          // ":" as first character
  colon_in_first_segment,  // relative reference whose first segment holds ':'
  invalid_userinfo,        // a byte userinfo cannot hold
  empty_url,               // empty request target
  invalid_request_uri,     // request target that is neither "*", absolute nor rooted
  semicolon_separator,     // ';' in a query pair
};

const boost::system::error_category& url_category();

inline boost::system::error_code make_error_code(errc e) {
  return {static_cast<int>(e), url_category()};
}

// Go's `parse "<%q input>": <cause>` wrapping of a parse failure.
platform::Error parse_error(std::string_view input, const platform::Error& cause);

}  // namespace platform::url

template <>
struct boost::system::is_error_code_enum<platform::url::errc> : std::true_type {};

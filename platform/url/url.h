// A parsed URL reference with the fields, parsing leniency and serialisation of Go's
// net/url.URL, which the upstream and its clients were written against.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/url/values.h"

namespace platform::url {

struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;

  // "user" or "user:password", each part escaped for userinfo.
  std::string string() const;

  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

// [scheme:][//[userinfo@]host][/]path[?query][#fragment], or scheme:opaque[?query][#fragment].
struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // encoded opaque data
  std::optional<Userinfo> user;
  std::string host;          // host or host:port, decoded
  std::string path;          // decoded; relative references may lack the leading '/'
  std::string raw_path;      // escaped path, set only when it differs from the default escaping
  bool omit_host = false;    // "scheme:/path": no authority at all, not an empty one
  bool force_query = false;  // a '?' with an empty query
  std::string raw_query;     // encoded, without '?'
  std::string fragment;      // decoded, without '#'
  std::string raw_fragment;  // escaped fragment, set only when it differs from the default

  // Sets path from its escaped form and keeps that form in raw_path when the default
  // escaping of the decoded path would differ (Go's URL.setPath).
  Result<void> set_path(std::string_view escaped);
  Result<void> set_fragment(std::string_view escaped);

  // raw_path when it is a valid escaping of path, else path in the default escaping.
  std::string escaped_path() const;
  void append_escaped_path(std::string& out) const;
  std::string escaped_fragment() const;

  // The reassembled reference (Go's URL.String).
  std::string string() const;
  // The escaped path and query for a request line; "/" when the path is empty.
  std::string request_uri() const;
  void append_request_uri(std::string& out) const;

  // The host without port and without IPv6 brackets.
  std::string_view hostname() const;
  // The port's digits, or "" when there is none.
  std::string_view port() const;

  bool is_abs() const { return !scheme.empty(); }

  // raw_query parsed, errors ignored.
  Values query() const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Go's url.Parse: a URL reference, relative references and bare words included. Errors read
// `parse "<input>": <cause>`, e.g. `parse "%zz": invalid URL escape "%zz"`.
Result<URL> parse(std::string_view raw);

// Go's url.ParseRequestURI: a request target as on a request line ("*", absolute-form or
// an absolute path); no fragment is split off.
Result<URL> parse_request_uri(std::string_view raw);

}  // namespace platform::url

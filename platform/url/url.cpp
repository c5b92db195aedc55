/*
 * Breaks a URL reference into the fields of URL and puts it back together. parse cuts off the
 * fragment, then parse_reference peels the rest in a fixed order: scheme, query, authority, path;
 * each step sees only what the earlier ones left. Paths and fragments are held decoded, with the
 * raw form beside them when default escaping would not reproduce it. The writers check that raw
 * form against the decoded field before using it, so a changed field wins over a stale raw one.
 */
#include "platform/url/url.h"

#include <algorithm>

#include "platform/url/error.h"
#include "platform/url/escape.h"
#include "platform/url/host.h"

namespace platform::url {
namespace {

bool has_control_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Splits off a leading "scheme:"; a text whose leading letters end in anything but ':' has
// no scheme and is all path.
Result<std::string_view> take_scheme(std::string_view& rest) {
  // rest moves forward only when a scheme is found. "1a:b" has none because of its leading digit,
  // "a/b:c" because '/' comes before the colon, and ":x" is an error.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z')) continue;
    if (('0' <= c && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view{};
      continue;
    }
    if (c == ':') {
      if (i == 0) return platform::Error(errc::missing_scheme);
      const std::string_view scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
      return scheme;
    }
    return std::string_view{};
  }
  return std::string_view{};
}

bool valid_userinfo(std::string_view s) {
  for (const char c : s) {
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9')) continue;
    if (is_sub_delim(static_cast<unsigned char>(c))) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// [userinfo@]host[:port]; the last '@' ends the userinfo.
Result<void> parse_authority(std::string_view authority, URL& u) {
  // '@' is allowed inside userinfo, so "a@b@host" has userinfo "a@b" and host "host".
  const auto at = authority.rfind('@');
  auto host = parse_host(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};

  const std::string_view userinfo = authority.substr(0, at);
  if (!valid_userinfo(userinfo)) return platform::Error(errc::invalid_userinfo);
  Userinfo user;
  // The first colon separates the two, so a password may hold more of them. With no colon, npos
  // makes substr take the whole text as the name.
  const auto colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Encoding::user_password);
  if (!name) return name.error();
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Encoding::user_password);
    if (!password) return password.error();
    user.password = std::move(*password);
    // Tells "user:" from "user": both have an empty password, but only the first is written back
    // with a colon.
    user.password_set = true;
  }
  u.user = std::move(user);
  return {};
}

// Both Parse and ParseRequestURI; errors are the bare causes.
Result<URL> parse_reference(std::string_view raw, bool via_request) {
  if (has_control_byte(raw)) return platform::Error(errc::control_character);
  if (raw.empty() && via_request) return platform::Error(errc::empty_url);
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }

  std::string_view rest = raw;
  auto scheme = take_scheme(rest);
  if (!scheme) return scheme.error();
  u.scheme.resize(scheme->size());
  std::transform(scheme->begin(), scheme->end(), u.scheme.begin(),
                 [](char c) { return ('A' <= c && c <= 'Z') ? c + ('a' - 'A') : c; });

  // The query leaves before authority and path are examined, so a '/', ':' or '@' inside it cannot
  // be mistaken for a delimiter. For "/a?" only force_query records the '?'.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    if (q + 1 == rest.size()) {
      u.force_query = true;
    } else {
      u.raw_query = rest.substr(q + 1);
    }
    rest = rest.substr(0, q);
  }

  // "localhost:8080" ends here too: "localhost" is read as the scheme and "8080" becomes the
  // opaque part.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:x@y").
      u.opaque = rest;
      return u;
    }
    if (via_request) return platform::Error(errc::invalid_request_uri);
    // A colon in the first segment of a relative reference would read as a scheme
    // ("cache_object:foo/bar" is a malformed scheme, not a path).
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return platform::Error(errc::colon_in_first_segment);
    }
  }

  const bool authority_allowed = !u.scheme.empty() || (!via_request && !rest.starts_with("///"));
  if (authority_allowed && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto ok = parse_authority(authority, u); !ok) return ok.error();
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omit_host = true;
  }

  if (auto ok = u.set_path(rest); !ok) return ok.error();
  return u;
}

}  // namespace

std::string Userinfo::string() const {
  std::string out = escape(username, Encoding::user_password);
  if (password_set) {
    out += ':';
    append_escaped(out, password, Encoding::user_password);
  }
  return out;
}

// Decoding comes first, so a bad escape leaves path and raw_path as they were. "/a%2Fb" decodes to
// "/a/b", whose default escaping is "/a/b", so the raw form is kept.
Result<void> URL::set_path(std::string_view escaped) {
  auto decoded = unescape(escaped, Encoding::path);
  if (!decoded) return decoded.error();
  path = std::move(*decoded);
  // Keeping raw_path only when it carries information makes the default escaping the rule
  // and the raw form the exception (a "%2F" inside a segment, say).
  if (escapes_to(path, Encoding::path, escaped)) {
    raw_path.clear();
  } else {
    raw_path = escaped;
  }
  return {};
}

Result<void> URL::set_fragment(std::string_view escaped) {
  auto decoded = unescape(escaped, Encoding::fragment);
  if (!decoded) return decoded.error();
  fragment = std::move(*decoded);
  if (escapes_to(fragment, Encoding::fragment, escaped)) {
    raw_fragment.clear();
  } else {
    raw_fragment = escaped;
  }
  return {};
}

void URL::append_escaped_path(std::string& out) const {
  // Both tests are needed: a raw path "/a b" decodes to the right path but holds a byte that must
  // be escaped, and a raw path left over after path was reassigned is well-formed but decodes to
  // something else.
  if (!raw_path.empty() && valid_encoded(raw_path, Encoding::path) &&
      unescapes_to(raw_path, Encoding::path, path)) {
    out += raw_path;
    return;
  }
  if (path == "*") {
    out += '*';  // the OPTIONS target stays as it is
    return;
  }
  append_escaped(out, path, Encoding::path);
}

std::string URL::escaped_path() const {
  std::string out;
  append_escaped_path(out);
  return out;
}

std::string URL::escaped_fragment() const {
  if (!raw_fragment.empty() && valid_encoded(raw_fragment, Encoding::fragment) &&
      unescapes_to(raw_fragment, Encoding::fragment, fragment)) {
    return raw_fragment;
  }
  return escape(fragment, Encoding::fragment);
}

std::string URL::string() const {
  std::string out;
  out.reserve(scheme.size() + host.size() + path.size() + raw_query.size() + 8);
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += user->string();
          out += '@';
        }
        append_escaped(out, host, Encoding::host);
      }
    }
    std::string escaped = escaped_path();
    // Without this slash, host "h" and path "x" would run together as "hx".
    if (!escaped.empty() && escaped[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A first segment holding ':' would read as a scheme; "./" keeps it a path.
      const std::string_view first = std::string_view(escaped).substr(0, escaped.find('/'));
      if (first.find(':') != std::string_view::npos) out += "./";
    }
    out += escaped;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += escaped_fragment();
  }
  return out;
}

std::string URL::request_uri() const {
  std::string out;
  append_request_uri(out);
  return out;
}

void URL::append_request_uri(std::string& out) const {
  // out may already hold text, so an empty path shows as an unchanged length, not as an empty
  // string.
  const std::size_t start = out.size();
  if (opaque.empty()) {
    append_escaped_path(out);
    if (out.size() == start) out += '/';
  } else {
    // Parsing never yields an opaque part that starts with '/', so this applies to one assigned
    // directly; the scheme makes it an absolute URL again.
    if (opaque.starts_with("//")) {
      out += scheme;
      out += ':';
    }
    out += opaque;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
}

// The view points into host and is valid only until host changes or the URL is destroyed; port()
// works the same way.
std::string_view URL::hostname() const {
  std::string_view name, port;
  split_host_port(host, name, port);
  return name;
}

std::string_view URL::port() const {
  std::string_view name, port;
  split_host_port(host, name, port);
  return port;
}

// Parses afresh on each call, and changes to the returned values do not reach raw_query.
Values URL::query() const { return parse_query(raw_query).values; }

Result<URL> parse(std::string_view raw) {
  const auto hash = raw.find('#');
  // Cutting at the first '#' before anything else leaves a later '?' in the fragment: "a#b?c" has
  // no query.
  const std::string_view reference = raw.substr(0, hash);
  auto u = parse_reference(reference, false);
  if (!u) return parse_error(reference, u.error());
  // A trailing '#' with nothing after it is dropped and does not come back in string().
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return u;
  if (auto ok = u->set_fragment(raw.substr(hash + 1)); !ok) return parse_error(raw, ok.error());
  return u;
}

Result<URL> parse_request_uri(std::string_view raw) {
  // A '#' is ordinary text here and stays in the path or query.
  auto u = parse_reference(raw, true);
  if (!u) return parse_error(raw, u.error());
  return u;
}

}  // namespace platform::url

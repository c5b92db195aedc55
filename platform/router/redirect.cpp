/*
 * Builds the Location values and the HTML body for redirects. Both location functions end in
 * location_with_path, which copies only the path and query parts of the request's URL into a fresh
 * one. Escaping is left to the caller for the header, while the body function escapes its own
 * link.
 */
#include "platform/router/redirect.h"

#include <algorithm>
#include <utility>

namespace platform::router {

std::string location_with_path(const url::URL& request_url, std::string path) {
  url::URL u;
  u.path = std::move(path);
  u.raw_path = request_url.raw_path;
  u.raw_query = request_url.raw_query;
  u.force_query = request_url.force_query;
  std::string location = u.request_uri();
  // "//host/..." is a reference to another server; the path it spells is the same here with
  // one slash. (A cleaned path has none to spare: this is a guard, not a case.)
  const std::size_t slashes = std::min(location.find_first_not_of('/'), location.size());
  // "//a" has two leading slashes, loses one and becomes "/a". A string of nothing but slashes is
  // counted by its size, so one remains.
  if (slashes > 1) location.erase(0, slashes - 1);
  return location;
}

std::string location_with_slash_toggled(const url::URL& request_url) {
  std::string path = request_url.path;
  if (path.ends_with('/')) {
    path.pop_back();
  } else {
    path += '/';
  }
  return location_with_path(request_url, std::move(path));
}

std::string hex_escape_non_ascii(std::string_view location) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(location.size());
  for (const char ch : location) {
    const auto c = static_cast<unsigned char>(ch);
    // The unsigned copy matters where char is signed: byte 0xC3 would compare as negative and pass
    // as ASCII. ASCII goes through untouched, '%' included, so existing escapes are not escaped
    // twice.
    if (c < 0x80) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string moved_permanently_body(std::string_view location) {
  std::string body = "<a href=\"";
  body += html_escape(location);
  body += "\">Moved Permanently</a>.\n";
  return body;
}

}  // namespace platform::router

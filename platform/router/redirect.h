// The router's own redirects: where a 301 points when the path was not canonical or its
// trailing slash differs from the route's, and the short HTML body browsers expect with it.
#pragma once

#include <string>
#include <string_view>

#include "platform/url/url.h"

namespace platform::router {

// `path` on this server with the request's query: the path escaped (in the request's own
// escaping where that still spells it), then "?" and the query when the request had one.
// Never a scheme or host, not even those of an absolute-form target, and never two slashes
// at the start, which would name a host.
std::string location_with_path(const url::URL& request_url, std::string path);

// The same with the request's path, its trailing '/' removed, or one added when it has none.
std::string location_with_slash_toggled(const url::URL& request_url);

// The value of a redirect's "Location" header: bytes outside ASCII written as %XX.
std::string hex_escape_non_ascii(std::string_view location);

// `<a href="LOCATION">Moved Permanently</a>.` and a line feed, the location HTML-escaped.
std::string moved_permanently_body(std::string_view location);

// Escapes the five bytes that are special in HTML text and attribute values.
std::string html_escape(std::string_view text);

}  // namespace platform::router

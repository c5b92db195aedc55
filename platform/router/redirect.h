// The router's own redirects: where a 301 points when the path was not canonical or its
// trailing slash differs from the route's, and the short HTML body browsers expect with it.
#pragma once

#include <string>
#include <string_view>

#include "platform/url/url.h"

namespace platform::router {

// The request URL with its path replaced by `path` (query kept), in escaped form. The raw
// path stays on the copy, so it is used only where it still spells the new path.
std::string location_with_path(const url::URL& request_url, std::string path);

// The request URL with its trailing '/' removed, or one added when it has none.
std::string location_with_slash_toggled(const url::URL& request_url);

// The value of a redirect's "Location" header: bytes outside ASCII written as %XX.
std::string hex_escape_non_ascii(std::string_view location);

// `<a href="LOCATION">Moved Permanently</a>.` and a line feed, the location HTML-escaped.
std::string moved_permanently_body(std::string_view location);

// Escapes the five bytes that are special in HTML text and attribute values.
std::string html_escape(std::string_view text);

}  // namespace platform::router

// Canonical form of a request path for routing: rooted, no empty, "." or ".." segments,
// trailing slash kept (gorilla/mux's cleanPath over Go's path.Clean).
#pragma once

#include <string>
#include <string_view>

namespace platform::url {

// "" -> "/", "a" -> "/a", "//a/./b/../c/" -> "/a/c/", "/.." -> "/".
std::string clean_path(std::string_view path);

}  // namespace platform::url

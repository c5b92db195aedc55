// Whether a decoded request path is already in the canonical form that routing expects, so
// the common case costs one scan and no copy.
#pragma once

#include <string_view>

namespace platform::router {

// Same as url::clean_path(path) == path: rooted, no empty, "." or ".." segments; one
// trailing '/' allowed.
bool is_canonical_path(std::string_view path);

}  // namespace platform::router

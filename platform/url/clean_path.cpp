/*
 * Rebuilds the path segment by segment behind a leading slash, resolving dot segments against the
 * output so far.
 */
#include "platform/url/clean_path.h"

#include <algorithm>

namespace platform::url {

std::string clean_path(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  out += '/';
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view segment = path.substr(i, end - i);
    i = end + 1;
    if (segment.empty() || segment == ".") continue;
    // "/a/b" shrinks to "/a"; in "/a" the last slash is at 0, and the floor of 1 keeps the root.
    if (segment == "..") {
      // Drop the last segment; at the root ".." stays at the root.
      out.resize(std::max<std::size_t>(out.rfind('/'), 1));
      continue;
    }
    if (out.size() > 1) out += '/';
    out += segment;
  }
  // "/a/../" leaves only the root, whose slash must not be doubled.
  if (!path.empty() && path.back() == '/' && out.size() > 1) out += '/';
  return out;
}

}  // namespace platform::url

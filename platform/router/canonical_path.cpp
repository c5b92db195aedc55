#include "platform/router/canonical_path.h"

namespace platform::router {

bool is_canonical_path(std::string_view path) {
  if (path == "/") return true;
  if (!path.starts_with('/')) return false;
  std::string_view rest = path.substr(1);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // What is left is a '/'-separated list of segments; each must be a real name.
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace platform::router

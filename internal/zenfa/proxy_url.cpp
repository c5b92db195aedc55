#include "internal/zenfa/proxy_url.h"

#include "platform/url/join.h"

namespace zenfa {

void rewriteRequestURL(platform::url::URL& request, const platform::url::URL& base) {
  request.scheme = base.scheme;
  request.host = base.host;
  if (base.raw_path.empty() && request.raw_path.empty()) {
    // The usual case, joined in place as singleJoiningSlash joins: the upstream's path
    // (most often "/", which leaves the request's as it is) before the request's.
    std::string& path = request.path;
    const bool base_slash = base.path.ends_with('/');
    const bool request_slash = path.starts_with('/');
    if (base_slash && request_slash) {
      path.replace(0, 1, base.path);
    } else {
      if (!base_slash && !request_slash) path.insert(0, 1, '/');
      path.insert(0, base.path);
    }
  } else {
    auto [path, raw_path] = platform::url::joinURLPath(base, request);
    request.path = std::move(path);
    request.raw_path = std::move(raw_path);
  }
  // Without a base query (the usual upstream URL) the request's stays as it is, uncopied.
  if (base.raw_query.empty()) return;
  request.raw_query =
      request.raw_query.empty() ? base.raw_query : base.raw_query + "&" + request.raw_query;
}

}  // namespace zenfa

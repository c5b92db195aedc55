#include "internal/zenfa/proxy_url.h"

#include "platform/url/join.h"

namespace zenfa {

void rewriteRequestURL(platform::url::URL& request, const platform::url::URL& base) {
  request.scheme = base.scheme;
  request.host = base.host;
  auto [path, raw_path] = platform::url::joinURLPath(base, request);
  request.path = std::move(path);
  request.raw_path = std::move(raw_path);
  // Without a base query (the usual upstream URL) the request's stays as it is, uncopied.
  if (base.raw_query.empty()) return;
  request.raw_query =
      request.raw_query.empty() ? base.raw_query : base.raw_query + "&" + request.raw_query;
}

}  // namespace zenfa

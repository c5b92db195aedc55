// Retargeting a forwarded request at the upstream: the base URL's scheme and host, its path
// joined with the request's (platform/url/join.h), and its query in front of the request's.
#pragma once

#include "platform/url/url.h"

namespace zenfa {

// Points `request` at the upstream given by `base`, in place.
void rewriteRequestURL(platform::url::URL& request, const platform::url::URL& base);

}  // namespace zenfa

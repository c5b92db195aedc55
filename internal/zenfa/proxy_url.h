// Retargeting a forwarded request at the upstream: the base URL's scheme and host, its path
// joined with the request's (escaped forms kept), and its query in front of the request's.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/url/url.h"

namespace zenfa {

// a and b joined with exactly one slash between them.
std::string singleJoiningSlash(std::string_view a, std::string_view b);

// The joined path and the joined raw (escaped) path; the raw path is empty when neither
// URL has a raw path of its own.
std::pair<std::string, std::string> joinURLPath(const platform::url::URL& base,
                                                const platform::url::URL& request);

// Points `request` at the upstream given by `base`, in place.
void rewriteRequestURL(platform::url::URL& request, const platform::url::URL& base);

}  // namespace zenfa

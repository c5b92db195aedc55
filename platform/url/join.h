// Joining a base URL's path with a request's, as a reverse proxy does: exactly one slash
// between them, and the escaped forms kept where either URL has one of its own.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/url/url.h"

namespace platform::url {

// a and b joined with exactly one slash between them.
std::string singleJoiningSlash(std::string_view a, std::string_view b);

// The joined path and the joined raw (escaped) path; the raw path is empty when neither
// URL has a raw path of its own.
std::pair<std::string, std::string> joinURLPath(const URL& base, const URL& request);

}  // namespace platform::url

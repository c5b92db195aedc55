// Readable failure output for URLs in the url tests.
#pragma once

#include <ostream>

#include "platform/text/quote.h"
#include "platform/url/url.h"

namespace platform::url {

using platform::text::quoted;

// Writes a URL's fields one by one to a stream, so a failed comparison or testing::PrintToString
// shows where two URLs differ; GoogleTest finds it by argument-dependent lookup, so it must stay
// in URL's own namespace.
inline void PrintTo(const URL& u, std::ostream* os) {
  *os << "{scheme=" << quoted(u.scheme) << " opaque=" << quoted(u.opaque);
  if (u.user) {
    *os << " user=" << quoted(u.user->username);
    // A password that is set but empty still prints its colon.
    if (u.user->password_set) *os << ":" << quoted(u.user->password);
  }
  *os << " host=" << quoted(u.host) << " path=" << quoted(u.path)
      << " raw_path=" << quoted(u.raw_path) << " omit_host=" << u.omit_host
      << " force_query=" << u.force_query << " raw_query=" << quoted(u.raw_query)
      << " fragment=" << quoted(u.fragment) << " raw_fragment=" << quoted(u.raw_fragment) << "}";
}

}  // namespace platform::url

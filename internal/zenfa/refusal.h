// The gateway's own refusals of a request or a reply, each a code of its own category so
// that two different refusals never compare equal; the text the client sees goes with it.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <type_traits>

#include "platform/error/error.h"

namespace zenfa {

enum class Refusal {
  content_type = 1,  // a form route without the form media type
  ip_format,         // an address list that does not parse
  upstream_address,  // a loopback or frontend-cluster upstream address
  nameless_website,  // an upstream reply with a website without a domain
  payload_missing,   // the request's website payload is gone from its context
  body_too_large,    // a JSON body beyond the configured limit (413)
  unreadable_body,   // a body whose addresses cannot be checked (415)
  invalid_domain,    // a domain that is not a host name (400)
};

// The status of the error reply that refuses a request with `e`: 409 for a validation
// refusal, or the status that goes with one of the refusals above.
unsigned refusal_status(const boost::system::error_code& e);

const boost::system::error_category& refusal_category();

inline boost::system::error_code make_error_code(Refusal r) {
  return {static_cast<int>(r), refusal_category()};
}

// A refusal with the text the client sees.
inline platform::Error refuse(Refusal r, std::string text) {
  return platform::Error(make_error_code(r), std::move(text));
}

// The text of a lost website payload, shared by the routes that keep one.
inline constexpr const char* kPayloadMissing =
    "original website payload not found in request context";

}  // namespace zenfa

template <>
struct boost::system::is_error_code_enum<zenfa::Refusal> : std::true_type {};

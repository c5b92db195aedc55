// Form parsing with the semantics of Go's Request.ParseForm: the URL query plus a
// URL-encoded body, body values first.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/error/error.h"
#include "platform/http/incoming_request.h"

namespace platform::http {

// The largest form body: more fails with "http: POST too large".
inline constexpr std::size_t max_form_size = 10 << 20;

// Fills req.post_form (from the body of a POST, PUT or PATCH whose Content-Type is
// "application/x-www-form-urlencoded") and req.form (those values, then the query's; the
// two share the body's values). Runs once; the body is parsed where it lies and stays in
// the request, so it is still forwarded. Errors are the
// parser's ("invalid semicolon separator in query", `invalid URL escape "%zz"`), the body
// reader's, or "http: POST too large"; the forms hold what did parse.
boost::asio::awaitable<Error> parse_form(IncomingRequest& req);

// The first value of name in the form ("" when none), parsing it first if needed.
boost::asio::awaitable<std::string> form_value(IncomingRequest& req, std::string_view name);

}  // namespace platform::http

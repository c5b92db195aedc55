// Refuses request heads whose body framing two HTTP parsers could read differently
// (request smuggling), before any handler sees them.
#pragma once

#include <boost/beast/http/message.hpp>

#include "platform/error/error.h"
#include "platform/http/fields.h"

namespace platform::http {

// Content-Length with Transfer-Encoding, differing Content-Length values, a
// Transfer-Encoding other than a single "chunked", Transfer-Encoding on HTTP/1.0, and an
// HTTP/1.1 request without exactly one Host are errors.
Error check_request_framing(const boost::beast::http::request_header<Fields>& head);

}  // namespace platform::http

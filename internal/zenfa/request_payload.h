// What the validation hooks share when they look at a payload: its content type and, for a
// form, its bytes and parsed fields.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/fields.h"
#include "platform/http/incoming_request.h"

namespace zenfa {

// Content types are compared byte for byte: a charset parameter or another letter case
// makes a payload neither of these.
inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
inline constexpr std::string_view kJSONContentType = "application/json";

// The first "Content-Type" value, "" when there is none.
std::string_view content_type_of(const platform::http::Fields& header);

// The media type of a Content-Type value: without its parameters and surrounding blanks.
std::string_view media_type_of(std::string_view content_type);

// Whether a Content-Type value names the JSON media type in any letter case and with any
// parameters ("Application/JSON", "application/json; charset=utf-8"), as the upstream reads
// it. The website address check goes by this, so that no spelling of the type carries
// addresses past it; the hooks that take a JSON body apart keep the exact comparison.
bool is_json_media_type(std::string_view content_type);
// The same for the form media type, which the form parser reads in any spelling too.
bool is_form_media_type(std::string_view content_type);

// Reads the body of a form request and parses the form (query and body, body values first,
// left in req.form). Returns the body's bytes as the request holds them (valid until its
// body changes; req.set_read_body() sends them on). A body beyond the form parser's 10 MiB
// is refused with "http: POST too large" once that much has been read, never held whole.
boost::asio::awaitable<platform::Result<std::string_view>> read_form(
    platform::http::IncomingRequest& req);

}  // namespace zenfa

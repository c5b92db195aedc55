// Header fields of requests and replies: Beast's ordered, case-insensitive multimap.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

namespace platform::http {

using Fields = boost::beast::http::fields;

// Every value of `name`, joined with ", " (Go's way of reading a repeated header as one).
std::string joined_values(const Fields& fields, std::string_view name);

// Whether a comma-separated list in any value of `name` holds `token` (case-insensitive).
bool has_token(const Fields& fields, std::string_view name, std::string_view token);

// Appends "Name: value\r\n" for every field, in order.
void append_fields(std::string& out, const Fields& fields);

}  // namespace platform::http

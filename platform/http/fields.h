// Header fields of requests and replies: Beast's ordered, case-insensitive multimap.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::http {

using Fields = boost::beast::http::fields;

// Lookups by a scan of the fields in order, comparing their known-name codes. For the few
// fields of a request or a reply they cost less than the multimap's own lookups, which
// compare names without regard to case, letter by letter. `name` is a known name (not
// field::unknown).
Fields::const_iterator find_first(const Fields& fields, boost::beast::http::field name);
std::size_t count_of(const Fields& fields, boost::beast::http::field name);
void erase_all(Fields& fields, boost::beast::http::field name);

// Every value of `name`, joined with ", " (Go's way of reading a repeated header as one).
std::string joined_values(const Fields& fields, std::string_view name);

// Whether a comma-separated list in any value of `name` holds `token` (case-insensitive).
bool has_token(const Fields& fields, std::string_view name, std::string_view token);

// Appends "Name: value\r\n" for every field, in order.
void append_fields(std::string& out, const Fields& fields);

}  // namespace platform::http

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

// `s` without the blanks (spaces and tabs) at either end.
std::string_view trim_blanks(std::string_view s);

// Calls `f` with each element of a comma-separated header value, its blanks trimmed (empty
// elements included), until `f` returns true; returns whether it did.
template <class F>
bool any_element(std::string_view list, F f) {
  for (;;) {
    const std::size_t comma = list.find(',');
    if (f(trim_blanks(list.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// Every value of `name`, joined with ", " (Go's way of reading a repeated header as one).
std::string joined_values(const Fields& fields, std::string_view name);

// Whether a comma-separated list in any value of `name` holds `token` (case-insensitive).
bool has_token(const Fields& fields, std::string_view name, std::string_view token);

// Appends "Name: value\r\n" for every field, in order.
void append_fields(std::string& out, const Fields& fields);

}  // namespace platform::http

// The pieces of JSON text every encoder here writes: strings with Go's HTML-safe escaping,
// numbers in the form Go's encoding/json gives them, and raw JSON made compact.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform::json {

// Appends s as a JSON string: '"' and '\\' escaped; \n, \r and \t by name and other
// control characters as \u00XX; '<', '>', '&', U+2028 and U+2029 as \u escapes; every
// invalid UTF-8 byte as \ufffd.
void encode_string(std::string& out, std::string_view s);

// Appends a double as Go writes a float64: the shortest text that reads back to the same
// value, in plain digits when 1e-6 <= |x| < 1e21 and in exponent form ("1e+21", "1e-7")
// otherwise. JSON has no form for NaN or infinities; they are written as null.
void encode_number(std::string& out, double value);
void encode_number(std::string& out, float value);

template <class Int>
requires std::is_integral_v<Int>
void encode_integer(std::string& out, Int value) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// Appends the one JSON value that json starts with (after blanks) without insignificant white
// space, with '<', '>', '&', U+2028 and U+2029 escaped as encode_string does; everything else
// is copied byte for byte (like Go's json.Compact with HTML escaping). Returns the number of
// bytes up to the value's end; tokens receives the number of its tokens (keys, brackets and
// scalars). What follows the value is not looked at. Where json is not valid JSON the text
// appended is unspecified, but no byte past json is read.
std::size_t compact_value(std::string& out, std::string_view json, std::size_t& tokens);

}  // namespace platform::json

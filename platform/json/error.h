// Error codes of the JSON reader: a syntax error (the text is not JSON) and a type error
// (valid JSON whose value does not fit the member it is read into).
#pragma once

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace platform::json {

enum class errc {
  syntax = 1,  // not JSON, or something other than white space after the value
  type,        // a value of the wrong JSON type, or a number the member cannot hold
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(errc e) {
  return {static_cast<int>(e), category()};
}

}  // namespace platform::json

template <>
struct boost::system::is_error_code_enum<platform::json::errc> : std::true_type {};

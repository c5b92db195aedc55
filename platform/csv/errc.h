// The kinds of fault the CSV reader reports; a fault's Error carries its position in its text.
#pragma once

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace platform::csv {

enum class errc {
  bare_quote = 1,  // a '"' inside a field that did not start with one
  quote,           // a quoted field never closed, or text after its closing quote
  eof,             // the text holds no record at all
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(errc e) {
  return {static_cast<int>(e), category()};
}

}  // namespace platform::csv

template <>
struct boost::system::is_error_code_enum<platform::csv::errc> : std::true_type {};

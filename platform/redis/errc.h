// The store client's own error codes: texts that callers compare against ("redis: nil",
// "redis: transaction failed") and the kinds of failure that are not network errors.
#pragma once

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace platform::redis {

enum class errc {
  nil = 1,           // the key (or hash field) does not exist
  tx_failed,         // EXEC aborted: a watched key changed
  server_error,      // the server answered with an error reply; the Error's text is its text
  protocol_error,    // bytes that are not RESP, or beyond the parser's limits
  unexpected_reply,  // a well-formed reply of a type the command never returns
  not_connected,     // a transaction used after its connection was lost
  unknown_master,    // no sentinel knows the master name it was asked for
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(errc e) {
  return {static_cast<int>(e), category()};
}

}  // namespace platform::redis

template <>
struct boost::system::is_error_code_enum<platform::redis::errc> : std::true_type {};

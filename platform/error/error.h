// An error value that carries a text of its own next to an error_code, for failures
// whose message holds data (a file name, a server's reply, a parser's position).
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <boost/system/system_error.hpp>
#include <string>
#include <utility>

namespace platform {

using boost::system::error_code;

class Error {
 public:
  Error() = default;
  Error(error_code code) : code_(code) {}  // NOLINT(google-explicit-constructor)
  Error(error_code code, std::string text) : code_(code), text_(std::move(text)) {}

  const error_code& code() const { return code_; }
  // The text a user sees: the own text when there is one, else the code's message.
  std::string message() const { return text_.empty() ? code_.message() : text_; }
  explicit operator bool() const { return static_cast<bool>(code_); }

  friend bool operator==(const Error& e, const error_code& c) { return e.code_ == c; }

 private:
  error_code code_;
  std::string text_;
};

// Wraps an error in a context text: "context: cause", keeping the cause's code.
inline Error wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += cause.message();
  return Error(cause.code(), std::move(text));
}

template <class T>
using Result = boost::system::result<T, Error>;

// Lets Result<T>::value() throw when the caller chose to (start-up code only).
[[noreturn]] inline void throw_exception_from_error(const Error& e,
                                                    const boost::source_location& loc) {
  boost::throw_exception(boost::system::system_error(e.code(), e.message()), loc);
}

}  // namespace platform

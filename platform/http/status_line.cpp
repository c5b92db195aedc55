/*
 * Formats two parts of a reply's head: the status line, appended to the caller's string, and the
 * date, cached per thread.
 */
#include "platform/http/status_line.h"

#include <charconv>

#include <boost/beast/http/status.hpp>
#include <ctime>

namespace platform::http {

void append_status_line(std::string& out, unsigned status) {
  namespace http = boost::beast::http;
  auto code = http::int_to_status(status);
  char digits[16];
  const std::string_view number(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
  out += "HTTP/1.1 ";
  out += number;
  out += ' ';
  // The number then appears twice: 599 gives "HTTP/1.1 599 status code 599".
  if (code == http::status::unknown) {
    out += "status code ";
    out += number;
  } else {
    out += http::obsolete_reason(code);
  }
  out += "\r\n";
}

std::string_view http_date() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[64];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  // The view points into this thread's buffer, which a call in a later second overwrites: copy it
  // before then.
  return {text, length};
}

}  // namespace platform::http

#include "platform/http/request_framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/system/errc.hpp>

namespace platform::http {
namespace {
using boost::beast::http::field;

Error bad_request(std::string text) {
  return Error(boost::system::errc::make_error_code(boost::system::errc::protocol_error),
               std::move(text));
}

Error check_transfer_encoding(const boost::beast::http::request_header<Fields>& head) {
  auto first = find_first(head, field::transfer_encoding);
  if (first == head.end()) return {};
  if (head.version() < 11) return bad_request("transfer encoding on an HTTP/1.0 request");
  if (count_of(head, field::transfer_encoding) != 1 ||
      !boost::beast::iequals(trim_blanks(first->value()), "chunked")) {
    return bad_request("unsupported transfer encoding");
  }
  if (find_first(head, field::content_length) != head.end()) {
    return bad_request("both Content-Length and Transfer-Encoding");
  }
  return {};
}

Error check_content_length(const boost::beast::http::request_header<Fields>& head) {
  auto found = find_first(head, field::content_length);
  if (found == head.end()) return {};
  std::string_view first = trim_blanks(found->value());
  for (const auto& f : head) {
    if (f.name() == field::content_length && trim_blanks(f.value()) != first) {
      return bad_request("conflicting Content-Length");
    }
  }
  return {};
}

}  // namespace

Error check_request_framing(const boost::beast::http::request_header<Fields>& head) {
  if (Error e = check_transfer_encoding(head)) return e;
  if (Error e = check_content_length(head)) return e;
  if (head.version() >= 11 && count_of(head, field::host) != 1) {
    return bad_request("missing or repeated Host header");
  }
  return {};
}

}  // namespace platform::http

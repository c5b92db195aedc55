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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Error check_transfer_encoding(const boost::beast::http::request_header<Fields>& head) {
  auto range = head.equal_range(field::transfer_encoding);
  if (range.first == range.second) return {};
  if (head.version() < 11) return bad_request("transfer encoding on an HTTP/1.0 request");
  if (std::next(range.first) != range.second ||
      !boost::beast::iequals(trim(range.first->value()), "chunked")) {
    return bad_request("unsupported transfer encoding");
  }
  if (head.count(field::content_length) > 0) {
    return bad_request("both Content-Length and Transfer-Encoding");
  }
  return {};
}

Error check_content_length(const boost::beast::http::request_header<Fields>& head) {
  auto range = head.equal_range(field::content_length);
  if (range.first == range.second) return {};
  std::string_view first = trim(range.first->value());
  for (auto it = range.first; it != range.second; ++it) {
    if (trim(it->value()) != first) return bad_request("conflicting Content-Length");
  }
  return {};
}

}  // namespace

Error check_request_framing(const boost::beast::http::request_header<Fields>& head) {
  if (Error e = check_transfer_encoding(head)) return e;
  if (Error e = check_content_length(head)) return e;
  if (head.version() >= 11 && head.count(field::host) != 1) {
    return bad_request("missing or repeated Host header");
  }
  return {};
}

}  // namespace platform::http

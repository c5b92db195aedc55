/*
 * Gives the payload hooks a request's content type, its raw bytes and its parsed form. Both media
 * type tests cut the value down with media_type_of and then ignore case. read_form buffers the
 * body under the size limit before parsing, so an oversized or unreadable body ends it before
 * parse_form runs.
 */
#include "internal/zenfa/request_payload.h"

#include <boost/beast/core/string.hpp>

#include "platform/http/form.h"

namespace zenfa {

std::string_view content_type_of(const platform::http::Fields& header) {
  auto it = header.find(boost::beast::http::field::content_type);
  return it == header.end() ? std::string_view() : std::string_view(it->value());
}

namespace {

bool is_media_type(std::string_view content_type, std::string_view want) {
  return boost::beast::iequals(media_type_of(content_type), want);
}

}  // namespace

std::string_view media_type_of(std::string_view content_type) {
  // Optional white space may stand around the type and before the parameters.
  return platform::http::trim_blanks(content_type.substr(0, content_type.find(';')));
}

bool is_json_media_type(std::string_view content_type) {
  return is_media_type(content_type, kJSONContentType);
}

bool is_form_media_type(std::string_view content_type) {
  return is_media_type(content_type, kFormContentType);
}

boost::asio::awaitable<platform::Result<std::string_view>> read_form(
    platform::http::IncomingRequest& req) {
  auto body = co_await req.body().buffer(platform::http::max_form_size);
  if (!body) {
    // Only the text is replaced here: the code stays that of body_too_large, so a caller can still
    // tell this case from other read errors.
    if (body.error() == platform::http::body_too_large().code()) {
      co_return platform::Error(body.error().code(), "http: POST too large");
    }
    co_return body.error();
  }
  // The parser reads the body where it lies, and nothing changes it.
  if (platform::Error e = co_await platform::http::parse_form(req)) co_return e;
  co_return *body;
}

}  // namespace zenfa

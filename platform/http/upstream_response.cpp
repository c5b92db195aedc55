#include "platform/http/upstream_response.h"

#include <algorithm>

namespace platform::http {

Error reply_too_large(std::size_t limit) {
  return Error(body_too_large().code(),
               "upstream reply body too large: more than " + std::to_string(limit) + " bytes");
}

boost::asio::awaitable<Result<std::string>> UpstreamResponse::read_body(std::size_t limit) {
  limit = std::min(limit, read_limit);
  auto bytes = co_await body.read_all(limit);
  if (!bytes && bytes.error() == body_too_large().code()) {
    // Nothing of a reply that big is passed on: its bytes and its connection go now.
    body = Body();
    co_return reply_too_large(limit);
  }
  co_return bytes;
}

void UpstreamResponse::set_body(std::string bytes) {
  header.set(boost::beast::http::field::content_length, std::to_string(bytes.size()));
  header.erase(boost::beast::http::field::transfer_encoding);
  body = Body(std::move(bytes));
}

}  // namespace platform::http

#include "platform/http/upstream_response.h"

namespace platform::http {

void UpstreamResponse::set_body(std::string bytes) {
  header.set(boost::beast::http::field::content_length, std::to_string(bytes.size()));
  header.erase(boost::beast::http::field::transfer_encoding);
  body = Body(std::move(bytes));
}

}  // namespace platform::http

#include "platform/http/incoming_request.h"

namespace platform::http {

void IncomingRequest::set_body(std::string bytes) {
  head_.set(boost::beast::http::field::content_length, std::to_string(bytes.size()));
  head_.erase(boost::beast::http::field::transfer_encoding);
  body_ = Body(std::move(bytes));
}

}  // namespace platform::http

/*
 * Replaces a request's body while keeping its framing headers consistent, and splits the client's
 * address lazily.
 */
#include "platform/http/incoming_request.h"

#include "platform/http/listen.h"

namespace platform::http {

void IncomingRequest::set_body(std::string bytes) {
  head_.set(boost::beast::http::field::content_length, std::to_string(bytes.size()));
  head_.erase(boost::beast::http::field::transfer_encoding);
  body_ = Body(std::move(bytes));
}

std::optional<std::string_view> IncomingRequest::remote_host() const {
  if (!remote_host_known_) {
    // Set before the split, so an address that does not split is not tried again.
    remote_host_known_ = true;
    if (auto parts = split_host_port(remote_address_)) {
      split_host_ = std::move(parts->first);
      // The view needs the member string, since `parts` is gone after this block.
      remote_host_ = split_host_;
    }
  }
  return remote_host_;
}

}  // namespace platform::http

// An upstream's reply: status and headers at once, the body still on the wire until a hook
// reads it or the proxy streams it. It keeps the request it answers, so response hooks
// reach that request's path variables and context values.
#pragma once

#include <string>
#include <vector>

#include "platform/http/body.h"
#include "platform/http/fields.h"
#include "platform/http/outgoing_request.h"

namespace platform::http {

// The error of reading a reply body beyond its read limit.
Error reply_too_large(std::size_t limit);

class UpstreamResponse {
 public:
  explicit UpstreamResponse(OutgoingRequest& request) : request_(&request) {}

  unsigned status = 0;
  unsigned version = 11;
  Fields header;
  Body body;
  // The names the reply announced in "Trailer", in order.
  std::vector<std::string> trailer_names;

  OutgoingRequest& request() const { return *request_; }
  Context& context() const { return request_->context(); }

  // The most read_body() reads: a longer body fails with reply_too_large(), and what was
  // read of it is dropped with the body, connection included.
  std::size_t read_limit = Body::no_limit;

  // The whole body, read once and kept (see Body::read_all), at most `limit` and
  // read_limit bytes.
  boost::asio::awaitable<Result<std::string>> read_body(std::size_t limit = Body::no_limit);
  // Replaces the body and sets "Content-Length" to match.
  void set_body(std::string bytes);
  // Trailer values, once the body has been read to its end.
  const Fields* trailers() const { return body.trailers(); }

 private:
  OutgoingRequest* request_;
};

}  // namespace platform::http

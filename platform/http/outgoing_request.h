// A request on its way to an upstream: what a reverse proxy copies from the incoming
// request and its hooks then rewrite (URL, headers, body, context values).
#pragma once

#include <string>

#include "platform/http/body.h"
#include "platform/http/context.h"
#include "platform/http/fields.h"
#include "platform/url/url.h"

namespace platform::http {

class IncomingRequest;

class OutgoingRequest {
 public:
  // A request bound to `ctx`, which cancels its exchange; `incoming` is the request it
  // forwards, if any.
  explicit OutgoingRequest(Context& ctx, IncomingRequest* incoming = nullptr)
      : ctx_(&ctx), incoming_(incoming) {}

  std::string method = "GET";
  url::URL url;      // scheme and host say where to connect; path and raw query what to ask
  std::string host;  // the Host sent; url.host when empty
  Fields header;     // "Host", "Content-Length" and "Transfer-Encoding" here are not sent
  Body body;
  // Set when the incoming request's form was parsed, which makes the proxy re-encode a
  // query that Go's parser would have had to repair.
  bool form_parsed = false;

  Context& context() const { return *ctx_; }
  IncomingRequest* incoming() const { return incoming_; }

  // The whole body, read once and kept (see Body::read_all).
  boost::asio::awaitable<Result<std::string>> read_body(std::size_t limit = Body::no_limit) {
    return body.read_all(limit);
  }
  // Replaces the body and sets "Content-Length" to match.
  void set_body(std::string bytes);

 private:
  Context* ctx_;
  IncomingRequest* incoming_;
};

}  // namespace platform::http

// A request as the server received it: the head exactly as sent, the client's address,
// a lazy body and the request's context. Valid while the handler runs.
#pragma once

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/body.h"
#include "platform/http/context.h"
#include "platform/http/fields.h"
#include "platform/url/url.h"
#include "platform/url/values.h"

namespace platform::http {

class IncomingRequest {
 public:
  using Head = boost::beast::http::request_header<Fields>;

  IncomingRequest(Head head, url::URL url, std::string remote_address, Body body, Context& ctx)
      : head_(std::move(head)),
        url_(std::move(url)),
        remote_address_(std::move(remote_address)),
        body_(std::move(body)),
        ctx_(&ctx) {}

  std::string_view method() const { return head_.method_string(); }
  // The request target exactly as on the request line (path and query, undecoded).
  std::string_view target() const { return head_.target(); }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version() const { return head_.version(); }
  // The target parsed (path decoded, raw path and raw query kept).
  const url::URL& url() const { return url_; }
  // "host:port" of the client; "[v6]:port" for IPv6.
  const std::string& remote_address() const { return remote_address_; }
  // The client's host without the port ("[::1]:5" gives "::1"); none when the remote
  // address does not split. Split once, on first use, unless the server that knows the
  // connection's already gave it (set_remote_host).
  std::optional<std::string_view> remote_host() const;
  // `host` must outlive the request: a server splits its connection's address once for all
  // of that connection's requests.
  void set_remote_host(std::optional<std::string_view> host) {
    remote_host_ = host;
    remote_host_known_ = true;
  }
  Fields& header() { return head_; }
  const Fields& header() const { return head_; }
  Context& context() const { return *ctx_; }

  Body& body() { return body_; }
  // The declared body length (std::nullopt: chunked, unknown).
  std::optional<std::uint64_t> content_length() const { return body_.length(); }
  // The whole body, read once and kept (see Body::read_all).
  boost::asio::awaitable<Result<std::string>> read_body(std::size_t limit = Body::no_limit) {
    return body_.read_all(limit);
  }
  // Replaces the body and sets "Content-Length" to match.
  void set_body(std::string bytes);
  // set_body with the body's own bytes once it has been read whole (read_body, or
  // Body::buffer): they go on as they came, with "Content-Length" to match, uncopied.
  void set_read_body() { set_body(body_.take_bytes()); }

  // Form values (see parse_form): body values first, then the query's. Absent until parsed.
  std::optional<url::Values> form;
  std::optional<url::Values> post_form;
  bool form_parsed() const { return form.has_value(); }

 private:
  Head head_;
  url::URL url_;
  std::string remote_address_;
  mutable std::optional<std::string_view> remote_host_;
  mutable std::string split_host_;  // what remote_host_ views when split here
  mutable bool remote_host_known_ = false;
  Body body_;
  Context* ctx_;
};

}  // namespace platform::http

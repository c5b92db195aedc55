// A reverse proxy modelled on Go's net/http/httputil.ReverseProxy: copies the incoming
// request, lets the caller retarget it, applies the forwarding rules no hook can undo,
// sends it over a connection of its own and copies the reply back, with hook points for
// the reply and for errors.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "platform/error/error.h"
#include "platform/http/incoming_request.h"
#include "platform/http/outgoing_request.h"
#include "platform/http/response_writer.h"
#include "platform/http/transport.h"
#include "platform/http/upstream_response.h"

namespace platform::http {

struct ReverseProxy {
  // Retargets the outgoing request (URL, host, headers, body, context values). One of the
  // two is required: without them the request has no upstream. `retarget` is the plain
  // call for a rewrite that awaits nothing (it costs no coroutine); it runs first.
  std::function<void(OutgoingRequest&)> retarget;
  std::function<boost::asio::awaitable<void>(OutgoingRequest&)> rewrite;
  // Sees the upstream's reply (hop-by-hop headers already gone) before the client does; it
  // may read or replace the body and change status and headers. An error goes to
  // error_handler and nothing of the reply reaches the client.
  std::function<boost::asio::awaitable<Error>(UpstreamResponse&)> modify_response;
  // Answers when the exchange or modify_response fails; by default a logged 502.
  std::function<boost::asio::awaitable<void>(ResponseWriter&, IncomingRequest&, const Error&)>
      error_handler;
  Transport transport;
  // The most a response hook may read of a reply body (UpstreamResponse::read_limit); a
  // reply that no hook reads is streamed whatever its size.
  std::size_t max_read_reply = Body::no_limit;

  // Forwards one request. Safe to call concurrently: the proxy is only read.
  boost::asio::awaitable<void> serve(IncomingRequest& in, ResponseWriter& w) const;
};

// The outgoing request's starting point: method, URL, Host, headers, body and context of
// the incoming one (a declared body length of 0 means no body).
void copy_incoming(IncomingRequest& in, OutgoingRequest& out);

// The forwarding rules applied after the caller's rewrite: the query re-encoded when the
// form was parsed and the raw query is one Go's parser had to repair, hop-by-hop headers
// removed ("Te: trailers" kept when the client sent it), the client's address appended to
// "X-Forwarded-For". Fails when that header would grow past what a field can hold.
Error finish_outgoing(const IncomingRequest& in, OutgoingRequest& out);

// Go's cleanQueryParams: re-encodes `query` from its parsed pairs, sorted by name, when it
// holds ';' or a '%' not followed by two hex digits; otherwise returns it unchanged.
std::string clean_query_params(std::string_view query);

}  // namespace platform::http

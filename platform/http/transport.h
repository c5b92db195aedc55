// Sends one request to an upstream: TCP or TLS with host-name verification, the body
// streamed, the reply's head returned with its body still on the wire, gzip asked for and
// undone transparently, canceled with the context. With keep-alive, a connection whose
// exchange ended cleanly waits in its thread's pool for the next request to the same
// place, and new TLS connections resume the upstream's sessions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>

#include "platform/error/error.h"
#include "platform/http/connection_pool.h"
#include "platform/http/fields.h"
#include "platform/http/outgoing_request.h"
#include "platform/http/upstream_response.h"

namespace platform::http {

struct Transport {
  // Trust anchors and client certificate for https URLs (platform::tls::make_client_context);
  // nullptr means the system's trust store and no client certificate.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Off by default: a connection of its own per request, closed after the reply.
  PoolOptions pool;
};

// Called for each interim reply (1xx other than 101) before the final one.
using InterimHandler = std::function<boost::asio::awaitable<void>(unsigned status, const Fields&)>;

// Errors read like Go's: "dial tcp 127.0.0.1:1: connect: connection refused",
// "tls: failed to verify certificate: hostname mismatch", "context canceled".
// The response refers to `request`, which must outlive it.
//
// A request that fails on a pooled connection before any byte of the reply came back is
// sent once more on a new connection when the upstream cannot have acted on it, or may
// see it twice: nothing of it was written, or its method is idempotent; and only when its
// body is still at hand (none, or one held in memory). Never otherwise.
boost::asio::awaitable<Result<UpstreamResponse>> round_trip(const Transport& transport,
                                                            OutgoingRequest& request,
                                                            const InterimHandler& on_interim = {});

}  // namespace platform::http

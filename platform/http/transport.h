// Sends one request to an upstream: TCP or TLS with host-name verification, the body
// streamed, the reply's head returned with its body still on the wire, gzip asked for and
// undone transparently, canceled with the context. With keep-alive, a connection whose
// exchange ended cleanly waits in its thread's pool for the next request to the same
// place, and new TLS connections resume the upstream's sessions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/error/error.h"
#include "platform/http/connection_pool.h"
#include "platform/http/fields.h"
#include "platform/http/outgoing_request.h"
#include "platform/http/upstream_response.h"

namespace platform::http {

// What the transport tells an observer (metrics), on the request's thread. Each must not
// block; an empty one is not called.
struct TransportEvents {
  // Each request, once its reply head came (`status`, `error` empty) or it failed (status 0),
  // with the time from the call to then.
  std::function<void(unsigned status, const Error& error, std::chrono::steady_clock::duration)>
      exchange;
  // A new connection is ready (TLS handshake done; `resumed` when it resumed a session), or
  // a request went on a pooled one.
  std::function<void(bool resumed)> opened;
  std::function<void()> reused;
};

// A word for what kind of failure `error` of round_trip is, for a metric's label: "canceled",
// "timeout", "dns", "connect", "tls", "reset", "malformed" or "other".
std::string_view error_kind(const Error& error);

struct Transport {
  // Trust anchors and client certificate for https URLs (platform::tls::make_client_context);
  // nullptr means the system's trust store and no client certificate.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Off by default: a connection of its own per request, closed after the reply.
  PoolOptions pool;
  // Told of exchanges and connections when set.
  std::shared_ptr<const TransportEvents> events;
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

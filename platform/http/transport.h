// Sends one request to an upstream over a connection of its own (never reused): TCP or TLS
// with host-name verification, the body streamed, the reply's head returned with its body
// still on the wire, gzip asked for and undone transparently, canceled with the context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>

#include "platform/error/error.h"
#include "platform/http/fields.h"
#include "platform/http/outgoing_request.h"
#include "platform/http/upstream_response.h"

namespace platform::http {

struct Transport {
  // Trust anchors and client certificate for https URLs (platform::tls::make_client_context);
  // nullptr means the system's trust store and no client certificate.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// Called for each interim reply (1xx other than 101) before the final one.
using InterimHandler = std::function<boost::asio::awaitable<void>(unsigned status, const Fields&)>;

// Errors read like Go's: "dial tcp 127.0.0.1:1: connect: connection refused",
// "tls: failed to verify certificate: hostname mismatch", "context canceled".
// The response refers to `request`, which must outlive it.
boost::asio::awaitable<Result<UpstreamResponse>> round_trip(const Transport& transport,
                                                            OutgoingRequest& request,
                                                            const InterimHandler& on_interim = {});

}  // namespace platform::http

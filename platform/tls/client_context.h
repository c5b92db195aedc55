// The TLS client settings for connections to one kind of peer (the upstream, the store),
// built once and shared by every connection: trust anchors, an optional client
// certificate, TLS 1.2 at least. Every peer's name is checked by the same rules.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "platform/error/error.h"
#include "platform/tls/pem.h"

namespace platform::tls {

struct ClientConfig {
  // The only certificates a peer may chain to; std::nullopt means the system's store.
  std::optional<std::vector<Certificate>> roots;
  // Presented when the peer asks for one.
  std::optional<KeyPair> certificate;
};

// A client context that verifies the peer's chain. The peer's host name is checked per
// connection (see verify_host), since one context serves every host.
Result<std::shared_ptr<boost::asio::ssl::context>> make_client_context(const ClientConfig& config);

// Sets SNI and host-name verification on one connection's SSL object; `host` may be a
// name or an IP address literal. A wildcard must be a whole leftmost label:
// "*.example.test" names foo.example.test, "f*.example.test" names nothing.
Error verify_host(SSL* ssl, const std::string& host);

}  // namespace platform::tls

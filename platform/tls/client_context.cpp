/*
 * Builds the OpenSSL context that client connections share, and sets on each connection what
 * depends on its host. make_client_context fixes the protocol floor, chain verification, session
 * resumption, trust anchors and the optional client certificate; a failing step returns an Error
 * and drops the half-built context. Chain verification alone would accept a valid certificate of
 * another host, so verify_host must run on each SSL object before its handshake.
 */
#include "platform/tls/client_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

#include "platform/tls/session_cache.h"

namespace platform::tls {
namespace {

// Reports the oldest error in the thread's queue and drops the rest, so that later calls don't
// read leftovers.
Error openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  error_code ec(static_cast<int>(code), boost::asio::error::get_ssl_category());
  return Error(ec, std::string(what) + ": " + ec.message());
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> make_client_context(const ClientConfig& config) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  enable_session_resumption(native);

  // An empty list still replaces the system store, and then no peer's chain verifies.
  if (config.roots) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return openssl_error("creating the trust store");
    for (const Certificate& cert : *config.roots) X509_STORE_add_cert(store, cert.get());
    ERR_clear_error();  // a certificate listed twice is not an error
    // The context takes over the store here, so it is not freed separately.
    SSL_CTX_set_cert_store(native, store);
  } else if (SSL_CTX_set_default_verify_paths(native) != 1) {
    return openssl_error("loading the system trust store");
  }

  if (config.certificate) {
    const KeyPair& pair = *config.certificate;
    // Needs a non-empty chain, which load_key_pair guarantees. The leaf goes first because the
    // chain certificates below attach to the context's current certificate.
    if (SSL_CTX_use_certificate(native, pair.chain.front().get()) != 1) {
      return openssl_error("using the client certificate");
    }
    for (size_t i = 1; i < pair.chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(native, pair.chain[i].get()) != 1) {
        return openssl_error("adding an intermediate certificate");
      }
    }
    if (SSL_CTX_use_PrivateKey(native, pair.key.get()) != 1) {
      return openssl_error("using the client key");
    }
  }
  return ctx;
}

Error verify_host(SSL* ssl, const std::string& host) {
  error_code ec;
  // A parse failure only means that host is a name, so ec is not reported.
  auto ip = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    // An address is checked against the certificate's IP entries and is never sent as SNI.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, ip.to_string().c_str()) != 1) {
      return openssl_error("setting the peer address");
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return openssl_error("setting SNI");
  if (SSL_set1_host(ssl, host.c_str()) != 1) return openssl_error("setting the peer name");
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return {};
}

}  // namespace platform::tls

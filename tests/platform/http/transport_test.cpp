// The upstream transport on its own: TLS verification of the upstream's name and chain, a
// client certificate when the upstream demands one, readable errors.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/http/transport.h"
#include "platform/tls/client_context.h"
#include "tests/platform/http/wire.h"
#include "tests/support/certs.h"

namespace {
namespace asio = boost::asio;
using namespace platform::http;
using http_test::FakeUpstream;
using http_test::Request;
using http_test::Wire;
using testing_support::PemPair;

struct Outcome {
  std::string error;
  unsigned status = 0;
  std::string body;
};

Outcome fetch(const Transport& transport, const std::string& address) {
  asio::io_context ioc;
  Outcome outcome;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        Context ctx;
        OutgoingRequest req(ctx);
        req.url = *platform::url::parse(address);
        auto res = co_await round_trip(transport, req);
        if (!res) {
          outcome.error = res.error().message();
          co_return;
        }
        outcome.status = res->status;
        auto body = co_await res->read_body();
        outcome.body = body ? *body : "body error: " + body.error().message();
      },
      asio::detached);
  ioc.run();
  return outcome;
}

std::shared_ptr<asio::ssl::context> client_context(const PemPair& trusted,
                                                   const PemPair* certificate) {
  platform::tls::ClientConfig config;
  config.roots = platform::tls::parse_certificates(trusted.cert);
  if (certificate)
    config.certificate = *platform::tls::load_key_pair(certificate->cert, certificate->key);
  return *platform::tls::make_client_context(config);
}

TEST(Transport, VerifiesTheUpstreamAndPresentsTheClientCertificate) {
  PemPair ca = testing_support::make_ca("upstream ca");
  PemPair other_ca = testing_support::make_ca("unrelated ca");
  PemPair server = testing_support::make_leaf(ca, "upstream", {"upstream.test"}, {"127.0.0.1"});
  PemPair client_ca = testing_support::make_ca("client ca");
  PemPair client = testing_support::make_leaf(client_ca, "gateway", {"gateway.test"}, {});
  FakeUpstream upstream(
      [](Wire& wire, const Request&) {
        wire.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure");
      },
      http_test::TlsServerConfig{server.cert, server.key, client_ca.cert});
  std::string port = std::to_string(upstream.port());

  struct Case {
    const char* name;
    std::string url;
    std::shared_ptr<asio::ssl::context> tls;
    std::string error_prefix;  // empty: success
  } cases[] = {
      {"trusted", "https://127.0.0.1:" + port + "/", client_context(ca, &client), ""},
      {"wrong host name", "https://localhost:" + port + "/", client_context(ca, &client),
       "tls: failed to verify certificate: hostname mismatch"},
      {"unknown authority", "https://127.0.0.1:" + port + "/", client_context(other_ca, &client),
       "tls: failed to verify certificate: "},
      {"no client certificate", "https://127.0.0.1:" + port + "/", client_context(ca, nullptr),
       "?"},
  };
  for (const Case& c : cases) {
    Outcome got = fetch(Transport{c.tls}, c.url);
    if (c.error_prefix.empty()) {
      EXPECT_EQ(got.error, "") << c.name;
      EXPECT_EQ(got.status, 200u) << c.name;
      EXPECT_EQ(got.body, "secure") << c.name;
    } else if (c.error_prefix == "?") {
      EXPECT_NE(got.error, "") << c.name;
    } else {
      EXPECT_EQ(got.error.rfind(c.error_prefix, 0), 0u) << c.name << ": " << got.error;
    }
  }
  // Only the trusted exchange got as far as sending its request.
  EXPECT_EQ(upstream.requests().size(), 1u);
}

TEST(Transport, RefusesUnknownSchemes) {
  Outcome got = fetch(Transport{}, "ftp://127.0.0.1/x");
  EXPECT_EQ(got.error, "unsupported protocol scheme \"ftp\"");
}

TEST(Transport, DecodesConcatenatedGzipMembers) {
  FakeUpstream upstream([](Wire& wire, const Request& req) {
    // A gzip member holding "hi", then a second one holding "!".
    static const unsigned char two_members[] = {
        0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb, 0xc8, 0x04, 0x00, 0xac,
        0x2a, 0x93, 0xd8, 0x02, 0x00, 0x00, 0x00, 0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x02, 0x03, 0x53, 0x04, 0x00, 0xd3, 0xff, 0x6b, 0x9e, 0x01, 0x00, 0x00, 0x00};
    std::string body(reinterpret_cast<const char*>(two_members), sizeof two_members);
    wire.send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  Outcome got = fetch(Transport{}, "http://127.0.0.1:" + std::to_string(upstream.port()) + "/");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body, "hi!");
}

}  // namespace

// Loading client key pairs: the errors for each way a certificate or key text can be wrong,
// and the thread's OpenSSL error queue left empty whatever the outcome.
#include "platform/tls/pem.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>

#include "tests/support/certs.h"

namespace {

using platform::tls::load_key_pair;
using testing_support::PemPair;

// A P-256 certificate that parses, but whose public key (one bit of it flipped) does not
// decode; OpenSSL finds that out only when the key is first asked for.
constexpr const char* undecodable_key_cert = R"(-----BEGIN CERTIFICATE-----
MIIBbzCCARWgAwIBAgIUSwIHBXvRxxePF5SLa2vucg6++u0wCgYIKoZIzj0EAwIw
DTELMAkGA1UEAwwCZWMwHhcNMjYxMjE2MDAwMzUwWhcNMzYxMjEzMDAwMzUwWjAN
MQswCQYDVQQDDAJlYzBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABHju+d5kt0ag
+fgANJ6w1/r/6S8l/oJbCGUIU28t+RWCwGAybCbv++/j7rc1mmH4Sn5IVTl1QhLR
uxGy7ynD9RmjUzBRMB0GA1UdDgQWBBS2OXNmDeMhQhd22erdKGzO/DLv6jAfBgNV
HSMEGDAWgBS2OXNmDeMhQhd22erdKGzO/DLv6jAPBgNVHRMBAf8EBTADAQH/MAoG
CCqGSM49BAMCA0gAMEUCIEnD/sjQCgvTynIMe4en3EcLE1xoSlgnxp9DN9mxbH8v
AiEA0QbondX1gF45aGxZ793ok7XoMRlFbkHlPmy3DH98HE4=
-----END CERTIFICATE-----
)";

TEST(LoadKeyPair, ErrorsAndAnEmptyErrorQueue) {
  const PemPair ca = testing_support::make_ca("ca");
  const PemPair leaf = testing_support::make_leaf(ca, "leaf", {"leaf.test"}, {});
  const PemPair other = testing_support::make_ca("other");
  struct Case {
    const char* name;
    std::string cert, key;
    std::string error;  // empty: loads
    std::size_t chain = 0;
  } cases[] = {
      {"leaf", leaf.cert, leaf.key, "", 1},
      {"leaf then its CA", leaf.cert + ca.cert, leaf.key, "", 2},
      {"key of another certificate", leaf.cert, other.key,
       "tls: private key does not match public key"},
      {"certificate key that does not decode", undecodable_key_cert, ca.key,
       "tls: private key type does not match public key type"},
      {"certificate that does not parse",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", leaf.key,
       "tls: failed to parse certificate: x509: malformed certificate"},
      {"no PEM", "text", leaf.key, "tls: failed to find any PEM data in certificate input"},
      {"certificate as the key", leaf.cert, leaf.cert,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"key that does not parse", leaf.cert,
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "tls: failed to parse private key"},
  };
  for (const Case& c : cases) {
    ERR_clear_error();
    auto pair = load_key_pair(c.cert, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(pair) << c.name << ": " << pair.error().message();
      EXPECT_EQ(pair->chain.size(), c.chain) << c.name;
    } else {
      ASSERT_FALSE(pair) << c.name;
      EXPECT_EQ(pair.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(ERR_peek_error(), 0UL) << c.name << ": an OpenSSL error left queued";
  }
}

}  // namespace

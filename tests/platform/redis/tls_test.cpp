// TLS to the store: the server's chain must lead to the system's trust store, and its
// certificate must name the host of the address by the rules the upstream is held to.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis/client.h"
#include "tests/platform/redis/io.h"
#include "tests/support/certs.h"
#include "tests/support/ports.h"
#include "tests/support/redis_server.h"

namespace platform::redis {
namespace {

namespace asio = boost::asio;
using testing_support::PemPair;
using testing_support::RedisServer;
using testing_support::run_coro;

// Runs `body` on a thread of its own that sees `hosts_file` as /etc/hosts, in a mount
// namespace of that thread (and the threads it starts) alone, so that names under
// example.test reach loopback. Returns why that could not be arranged (no privilege to
// mount, say), or an empty text once `body` has run.
std::string run_with_hosts(const std::string& hosts_file, const std::function<void()>& body) {
  std::string failure;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      failure = std::string("unshare: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = std::string("mount private: ") + std::strerror(errno);
    } else if (::mount(hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      failure = std::string("bind /etc/hosts: ") + std::strerror(errno);
    } else {
      body();
    }
  });
  worker.join();
  return failure;
}

TEST(ClientTls, ConnectsOnlyToAServerItCanVerify) {
  testing_support::TempDir dir;
  PemPair ca = testing_support::make_ca("store ca");
  PemPair other_ca = testing_support::make_ca("unrelated ca");
  std::string trusted = dir.write("trusted.pem", ca.cert);
  std::string hosts = dir.write("hosts", "127.0.0.1 localhost\n127.0.0.1 foo.example.test\n");

  struct Case {
    const char* name;
    const PemPair* issuer;
    std::vector<std::string> dns_names;
    std::vector<std::string> ip_addresses;
    std::string host;  // of the address the client is given
    bool connects;
  };
  const Case cases[] = {
      {"address entry", &ca, {}, {"127.0.0.1"}, "127.0.0.1", true},
      {"name entry", &ca, {"localhost"}, {}, "localhost", true},
      {"whole-label wildcard", &ca, {"*.example.test"}, {}, "foo.example.test", true},
      {"unknown authority", &other_ca, {"localhost"}, {"127.0.0.1"}, "127.0.0.1", false},
      {"another address", &ca, {}, {"127.0.0.2"}, "127.0.0.1", false},
      {"another name", &ca, {"other.example.test"}, {}, "foo.example.test", false},
      // Accepted by some clients; the upstream's check refuses it, and so does this one.
      {"partial wildcard only", &ca, {"f*.example.test"}, {}, "foo.example.test", false},
  };

  std::string failure = run_with_hosts(hosts, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      PemPair leaf = testing_support::make_leaf(*c.issuer, "store", c.dns_names, c.ip_addresses);
      int tls_port = testing_support::free_port();
      RedisServer server({"--tls-port", std::to_string(tls_port), "--tls-cert-file",
                          dir.write("cert.pem", leaf.cert), "--tls-key-file",
                          dir.write("key.pem", leaf.key), "--tls-ca-cert-file", trusted,
                          "--tls-auth-clients", "no"});

      // The client trusts the system's store, which OpenSSL reads from here.
      ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
      Config config;
      config.address = c.host + ":" + std::to_string(tls_port);
      config.tls = true;
      config.max_retries = 0;
      asio::io_context io;
      Client client(io.get_executor(), config);
      ::unsetenv("SSL_CERT_FILE");

      Error e = run_coro(io, client.ping());
      if (c.connects) {
        EXPECT_FALSE(e) << e.message();
      } else {
        ASSERT_TRUE(e);
        std::string prefix = "dial " + config.address + ": tls handshake: ";
        EXPECT_EQ(e.message().rfind(prefix, 0), 0u) << e.message();
        EXPECT_NE(e.message().find("certificate verify failed"), std::string::npos) << e.message();
      }
    }
  });
  if (!failure.empty()) GTEST_SKIP() << "no private /etc/hosts for the test names: " << failure;
}

}  // namespace
}  // namespace platform::redis

// The built gateway under systemd's notification protocol, with NOTIFY_SOCKET naming a
// datagram socket of the test's own: READY=1 comes once the listener takes connections,
// STOPPING=1 when a signal starts the drain, and then the process exits 0.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/support/fake_upstream.h"
#include "tests/support/gateway.h"
#include "tests/support/ports.h"
#include "tests/support/redis_server.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

// A bound AF_UNIX datagram socket in a folder of its own, as the service manager holds.
class NotifySocket {
 public:
  NotifySocket() {
    dir_ = fs::temp_directory_path() /
           ("zenfa-notify-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    path_ = (dir_ / "notify").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      throw std::runtime_error("cannot bind " + path_);
    }
  }
  ~NotifySocket() {
    ::close(fd_);
    fs::remove_all(dir_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // The next message, or nothing when none comes within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  std::string path_;
  int fd_ = -1;
};

class NotifyTest : public ::testing::TestWithParam<int> {};

TEST_P(NotifyTest, ReadyOnceListeningStoppingWhenDrained) {
  RedisServer redis;
  redis.run({"HSET", "settings", "api-key", "k"});
  FakeUpstream upstream;
  NotifySocket manager;
  const int port = free_port();
  std::map<std::string, std::optional<std::string>> env = {
      {"REDIS_HOST", redis.address()},
      {"VANTORIX_URL", upstream.base_url()},
      {"ZENFA_LISTEN", "127.0.0.1:" + std::to_string(port)},
      {"NOTIFY_SOCKET", manager.path()},
  };
  for (const char* name :
       {"REDIS_SSL", "REDIS_DATABASE", "REDIS_USER", "REDIS_PASSWORD", "VANTORIX_URL_CA",
        "VANTORIX_URL_KEY", "VANTORIX_URL_CERT", "ZENFA_ADMIN_LISTEN", "ZENFA_DRAIN_TIMEOUT"}) {
    env[name] = std::nullopt;
  }
  Process gateway(gateway_binary(), {}, env);

  // The first message is READY=1, and by then the listener takes connections.
  EXPECT_EQ(manager.receive(20s), "READY=1") << gateway.output();
  EXPECT_TRUE(accepts_connections(port));
  EXPECT_EQ(http_request(port, "GET", "/v1.0/version").status, 403u);

  gateway.kill(GetParam());
  EXPECT_EQ(manager.receive(20s), "STOPPING=1") << gateway.output();
  EXPECT_EQ(gateway.wait(20s), 0) << gateway.output();
  // Everything the process sent is queued by the time it has exited.
  EXPECT_EQ(manager.receive(0ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Signals, NotifyTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

}  // namespace

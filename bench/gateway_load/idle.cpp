// Opens many keep-alive connections to a loopback server, each after one complete GET
// (so the server has parsed a request and sent a reply on every one), then holds them
// open without traffic so the server's memory can be read meanwhile.
//
// Usage: gateway_load_idle PORT COUNT TARGET TOKEN HOLD_SECONDS
// Prints "ready OPEN FAILED" when every connection is open or has failed, then holds
// them HOLD_SECONDS and exits by itself (or earlier when killed).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Connections being set up at once: enough to be quick, few enough for the listen backlog.
constexpr int in_flight = 128;

struct State {
  tcp::endpoint server;
  std::string request;
  int total = 0;
  int next = 0;
  int open = 0;
  int failed = 0;
  std::vector<std::unique_ptr<tcp::socket>> held;
};

// One request and its whole reply (Content-Length framed) on a fresh connection.
asio::awaitable<bool> open_one(State& s, tcp::socket& socket) {
  error_code ec;
  co_await socket.async_connect(s.server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  co_await asio::async_write(socket, asio::buffer(s.request),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  std::string in;
  char buffer[4096];
  for (;;) {
    std::size_t n = co_await socket.async_read_some(asio::buffer(buffer),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    in.append(buffer, n);
    std::size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    if (!in.starts_with("HTTP/1.1 200")) co_return false;
    std::size_t at = in.find("Content-Length: ");
    if (at == std::string::npos || at > head_end) co_return false;
    std::size_t length = 0;
    std::from_chars(in.data() + at + 16, in.data() + head_end, length);
    if (in.size() >= head_end + 4 + length) co_return true;
  }
}

asio::awaitable<void> opener(State& s) {
  auto ex = co_await asio::this_coro::executor;
  while (s.next < s.total) {
    ++s.next;
    auto socket = std::make_unique<tcp::socket>(ex);
    if (co_await open_one(s, *socket)) {
      ++s.open;
      s.held.push_back(std::move(socket));
    } else {
      ++s.failed;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PORT COUNT TARGET TOKEN HOLD_SECONDS\n", argv[0]);
    return 2;
  }
  State s;
  s.server = tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                           static_cast<unsigned short>(std::atoi(argv[1])));
  s.total = std::atoi(argv[2]);
  s.request = std::string("GET ") + argv[3] +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + argv[4] + "\r\n\r\n";
  s.held.reserve(static_cast<std::size_t>(s.total));
  int hold = std::atoi(argv[5]);

  asio::io_context io(1);
  for (int i = 0; i < in_flight; ++i) asio::co_spawn(io, opener(s), asio::detached);
  io.run();
  std::printf("ready %d %d\n", s.open, s.failed);
  std::fflush(stdout);
  io.restart();
  asio::steady_timer timer(io, std::chrono::seconds(hold));
  timer.async_wait([](error_code) {});
  io.run();
  return s.failed == 0 ? 0 : 1;
}

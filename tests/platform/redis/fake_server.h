// A scripted RESP server on 127.0.0.1 for faults a real redis-server never makes:
// garbage, replies cut short, silence. Runs on the test's io_context.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class FakeRedis {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // What one connection does; connection i runs scripts[min(i, last)].
  using Script = std::function<boost::asio::awaitable<void>(Socket&)>;

  FakeRedis(boost::asio::io_context& io, std::vector<Script> scripts)
      : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        scripts_(std::move(scripts)) {
    boost::asio::co_spawn(io, accept_loop(), boost::asio::detached);
  }
  ~FakeRedis() { acceptor_.close(); }

  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int connections() const { return accepted_; }

  // Reads whatever the client sent next (a command arrives in one write).
  static boost::asio::awaitable<std::string> read_request(Socket& s) {
    std::string buf(64 * 1024, '\0');
    auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(buf),
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    buf.resize(ec ? 0 : n);
    co_return buf;
  }
  static boost::asio::awaitable<void> send(Socket& s, std::string bytes) {
    co_await boost::asio::async_write(s, boost::asio::buffer(bytes),
                                      boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  // Answers every request with `reply` until the client goes away.
  static Script always(std::string reply) {
    return [reply](Socket& s) -> boost::asio::awaitable<void> {
      while (!(co_await read_request(s)).empty()) co_await send(s, reply);
    };
  }
  // Answers the first request with `bytes`, then closes.
  static Script once_then_close(std::string bytes) {
    return [bytes](Socket& s) -> boost::asio::awaitable<void> {
      co_await read_request(s);
      co_await send(s, bytes);
    };
  }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      auto& script = scripts_[std::min<std::size_t>(accepted_++, scripts_.size() - 1)];
      boost::asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket), script),
                            boost::asio::detached);
    }
  }
  static boost::asio::awaitable<void> serve(Socket socket, Script script) {
    co_await script(socket);
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<Script> scripts_;
  int accepted_ = 0;
};

}  // namespace testing_support

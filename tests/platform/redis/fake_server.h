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
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/redis/config.h"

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
  // Takes the whole commands at the front of `buffer` (RESP arrays of bulk strings, as
  // clients send them), leaving a command cut short for the next read.
  static std::vector<std::vector<std::string>> take_commands(std::string& buffer) {
    std::vector<std::vector<std::string>> out;
    std::size_t at = 0;
    // A number after the kind byte at `pos`, up to CRLF; false when the line is not whole.
    auto number = [&](std::size_t& pos, char kind, std::size_t& n) {
      std::size_t end = buffer.find("\r\n", pos);
      if (end == std::string::npos || buffer[pos] != kind) return false;
      n = std::stoul(buffer.substr(pos + 1, end - pos - 1));
      pos = end + 2;
      return true;
    };
    for (;;) {
      std::size_t pos = at, count = 0;
      if (pos >= buffer.size() || !number(pos, '*', count)) break;
      std::vector<std::string> args;
      for (std::size_t i = 0; i < count; ++i) {
        std::size_t len = 0;
        if (pos >= buffer.size() || !number(pos, '$', len) || pos + len + 2 > buffer.size()) break;
        args.push_back(buffer.substr(pos, len));
        pos += len + 2;
      }
      if (args.size() < count) break;
      out.push_back(std::move(args));
      at = pos;
    }
    buffer.erase(0, at);
    return out;
  }
  // Reads until at least `n` whole commands have come; fewer when the client goes away.
  static boost::asio::awaitable<std::vector<std::vector<std::string>>> read_commands(
      Socket& s, std::size_t n) {
    std::string buffer;
    std::vector<std::vector<std::string>> commands;
    while (commands.size() < n) {
      std::string more = co_await read_request(s);
      if (more.empty()) break;
      buffer += more;
      for (auto& c : take_commands(buffer)) commands.push_back(std::move(c));
    }
    co_return commands;
  }
  // A bulk string reply.
  static std::string bulk(const std::string& s) {
    return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
  }
  // Answers each command with what `answer` returns for it (nothing when it returns an
  // empty string) until the client goes away; the replies to the commands of one read go
  // out in one write.
  using Answer = std::function<std::string(const std::vector<std::string>& command)>;
  static Script answering(Answer answer) {
    return [answer](Socket& s) -> boost::asio::awaitable<void> {
      std::string buffer;
      for (;;) {
        std::string more = co_await read_request(s);
        if (more.empty()) co_return;
        buffer += more;
        std::string replies;
        for (auto& c : take_commands(buffer)) replies += answer(c);
        if (!replies.empty()) co_await send(s, std::move(replies));
      }
    };
  }
  // Answers each command with its last argument (the key of a GET) until the client goes
  // away, noting every command in `seen` when given.
  static Script echo_key(std::vector<std::string>* seen = nullptr) {
    return answering([seen](const std::vector<std::string>& c) {
      if (seen) seen->push_back(c.back());
      return bulk(c.back());
    });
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

// A client's settings for `server`: `retries` further attempts, 1 ms apart.
inline platform::redis::Config config_for(const FakeRedis& server, int retries = 0) {
  platform::redis::Config c;
  c.address = server.address();
  c.max_retries = retries;
  c.min_backoff = std::chrono::milliseconds(1);
  c.max_backoff = std::chrono::milliseconds(1);
  return c;
}

}  // namespace testing_support

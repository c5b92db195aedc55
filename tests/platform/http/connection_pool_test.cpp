// The pool's choice of an idle connection: which ones it asks the socket about before
// handing them out, and which it gives up.
#include "platform/http/connection_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using platform::http::ConnectionPool;
using platform::http::PoolOptions;
using platform::http::UpstreamStream;

// A connected loopback pair: the pooled stream and the upstream's end of it.
struct Pair {
  std::unique_ptr<UpstreamStream> stream;
  tcp::socket upstream;
};

Pair connected(asio::io_context& ioc) {
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Pair pair{std::make_unique<UpstreamStream>(ioc.get_executor()), tcp::socket(ioc)};
  pair.stream->socket().connect(acceptor.local_endpoint());
  acceptor.accept(pair.upstream);
  return pair;
}

TEST(ConnectionPool, AsksTheSocketUnlessToldItWasBackMomentsAgo) {
  using namespace std::chrono_literals;
  enum class Upstream { quiet, closed, sent_bytes };
  struct Case {
    const char* name;
    Upstream upstream;
    std::chrono::steady_clock::duration unchecked;
    bool taken;
  } cases[] = {
      {"quiet, asked", Upstream::quiet, 0s, true},
      {"closed, asked", Upstream::closed, 0s, false},
      {"bytes after its reply, asked", Upstream::sent_bytes, 0s, false},
      // The caller sends the request again on a new connection when this one fails.
      {"closed, back moments ago", Upstream::closed, 1h, true},
      {"quiet, back moments ago", Upstream::quiet, 1h, true},
  };
  for (const Case& c : cases) {
    asio::io_context ioc;
    ConnectionPool& pool = ConnectionPool::of(ioc.get_executor());
    Pair pair = connected(ioc);
    pool.put("up", std::move(pair.stream), PoolOptions{.keep_alive = true});
    if (c.upstream == Upstream::closed) pair.upstream.close();
    if (c.upstream == Upstream::sent_bytes)
      asio::write(pair.upstream, asio::buffer("HTTP/1.1 408"));
    // Over loopback the bytes and the end are in the pooled socket when the calls return.
    auto taken = pool.take("up", c.unchecked);
    EXPECT_EQ(taken != nullptr, c.taken) << c.name;
    EXPECT_EQ(pool.counters().idle, 0u) << c.name;
  }
}

}  // namespace

// A ServerPool drained in-process over loopback sockets: what closes at once, what is let
// finish and closes after its reply, what a drain waits for and what it leaves alone, and
// the time limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/http/listen.h"
#include "platform/log/log.h"
#include "tests/platform/http/wire.h"

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using http_test::connect_to;
using http_test::Reply;
using http_test::Wire;
using platform::http::DrainOptions;
using platform::http::IncomingRequest;
using platform::http::ResponseWriter;
using platform::http::ServerPool;
using tcp = asio::ip::tcp;

// Polls `done` until it holds or a generous deadline passes.
template <class F>
bool eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Holds the replies of /slow and the rest of /stream's until the test opens it.
struct Gate {
  std::atomic<bool> open{false};
};

asio::awaitable<void> wait_for(const Gate& gate) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!gate.open) {
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// "/fast" answers at once; "/slow" after the gate opens; "/stream" sends its head and a
// first piece at once and the rest after the gate opens.
platform::http::Handler gated_handler(const Gate& gate) {
  return [&gate](IncomingRequest& req, ResponseWriter& w) -> asio::awaitable<void> {
    std::string path = req.url().path;
    if (path == "/stream") {
      co_await w.write("first ");
      co_await w.flush();
    }
    if (path != "/fast") co_await wait_for(gate);
    co_await w.write(path == "/stream" ? "last" : "ok");
  };
}

tcp::acceptor loopback_acceptor(asio::io_context& ctx) {
  return tcp::acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

// The pool serving on its own thread, with the process log in a file of the test's.
class Drain : public ::testing::Test {
 protected:
  Drain() : pool_(2) {
    log_fd_ = ::fileno(std::tmpfile());
    platform::log::set_fd_for_testing(log_fd_);
  }
  ~Drain() override {
    pool_.stop();
    if (thread_.joinable()) thread_.join();
    platform::log::set_fd_for_testing(STDERR_FILENO);
  }

  void serve(DrainOptions drain = {}) {
    auto acceptor = loopback_acceptor(pool_.context(0));
    port_ = acceptor.local_endpoint().port();
    pool_.set_drain_options(std::move(drain));
    thread_ = std::thread([this, acceptor = std::move(acceptor)]() mutable {
      served_.set_value(pool_.serve(std::move(acceptor), gated_handler(gate_)));
    });
  }
  // What serve() returned, once it has.
  std::optional<platform::Error> result() {
    if (result_.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  std::string log() {
    std::ifstream in("/proc/self/fd/" + std::to_string(log_fd_));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  Gate gate_;  // before the pool: handlers still waiting for it go with the pool
  ServerPool pool_;
  int port_ = 0;
  int log_fd_ = -1;
  std::promise<platform::Error> served_;
  std::future<platform::Error> result_ = served_.get_future();
  std::thread thread_;
};

TEST_F(Drain, ClosesIdleConnectionsAndLetsRepliesInFlightFinishAndClose) {
  serve();
  // Idle after a request, and idle with half a head.
  auto idle = connect_to(port_);
  ASSERT_TRUE(idle && idle->send(get("/fast")));
  Reply reply;
  ASSERT_TRUE(idle->read_reply(reply));
  EXPECT_TRUE(reply.keep_alive());
  auto partial = connect_to(port_);
  ASSERT_TRUE(partial && partial->send("GET /fast HTTP/1.1\r\nHo"));
  // Busy before its head went out, and after.
  auto slow = connect_to(port_);
  ASSERT_TRUE(slow && slow->send(get("/slow")));
  auto stream = connect_to(port_);
  ASSERT_TRUE(stream && stream->send(get("/stream")));
  ASSERT_TRUE(eventually([&] { return pool_.requests_in_flight() == 2; }));
  EXPECT_EQ(pool_.open_connections(), 4u);
  EXPECT_FALSE(pool_.draining());

  pool_.drain();
  EXPECT_TRUE(pool_.draining());
  EXPECT_TRUE(eventually([&] { return connect_to(port_) == nullptr; })) << "listener still open";
  EXPECT_TRUE(idle->peer_closed());
  EXPECT_TRUE(partial->peer_closed());
  ASSERT_TRUE(eventually([&] { return pool_.open_connections() == 2; }));
  EXPECT_EQ(pool_.requests_in_flight(), 2u);
  EXPECT_EQ(result_.wait_for(0s), std::future_status::timeout) << "ended with requests in flight";

  gate_.open = true;
  ASSERT_TRUE(slow->read_reply(reply));
  EXPECT_EQ(reply.body(), "ok");
  EXPECT_EQ(reply[boost::beast::http::field::connection], "close");
  EXPECT_TRUE(slow->peer_closed());
  // Its head said nothing of closing; the connection closes all the same.
  ASSERT_TRUE(stream->read_reply(reply));
  EXPECT_EQ(reply.body(), "first last");
  EXPECT_TRUE(stream->peer_closed());

  auto served = result();
  ASSERT_TRUE(served) << "serve() did not return";
  EXPECT_FALSE(*served) << served->message();
  EXPECT_EQ(pool_.open_connections(), 0u);
  std::string text = log();
  EXPECT_NE(text.find(" drain started: listener closed, 4 connections open\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" drain finished\n"), std::string::npos) << text;
}

// Clients that declared bodies nobody reads and then went quiet, their sockets held open:
// one whose reply closed the connection, one whose small body the server waits for. The
// drain ends with them, well within its time limit.
TEST_F(Drain, DoesNotWaitForBodiesThatNobodyReads) {
  serve();
  auto large = connect_to(port_);
  ASSERT_TRUE(large && large->send("POST /fast HTTP/1.1\r\nHost: h\r\nContent-Length: "
                                   "1000000000\r\n\r\n"));
  Reply reply;
  ASSERT_TRUE(large->read_reply(reply));
  EXPECT_EQ(reply[boost::beast::http::field::connection], "close");
  auto small = connect_to(port_);
  ASSERT_TRUE(small &&
              small->send("POST /fast HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
  ASSERT_TRUE(small->read_reply(reply));
  EXPECT_TRUE(reply.keep_alive());

  pool_.drain();
  auto served = result();
  ASSERT_TRUE(served) << "serve() did not return; " << pool_.open_connections()
                      << " connections open";
  EXPECT_FALSE(*served) << served->message();
  EXPECT_TRUE(large->peer_closed());
  EXPECT_TRUE(small->peer_closed());
}

TEST_F(Drain, WithNothingOpenEndsAtOnce) {
  std::atomic<int> started{0};
  serve({.on_start = [&] { ++started; }});
  auto once = connect_to(port_);
  ASSERT_TRUE(once && once->send("GET /fast HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(once->read_to_eof().find("\r\n\r\nok"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return pool_.open_connections() == 0; }));
  pool_.drain();
  pool_.drain();
  auto served = result();
  ASSERT_TRUE(served) << "serve() did not return";
  EXPECT_FALSE(*served) << served->message();
  EXPECT_EQ(started, 1);
  std::string text = log();
  EXPECT_NE(text.find(" drain started: listener closed, 0 connections open\n"), std::string::npos)
      << text;
}

TEST_F(Drain, TimesOutNamingWhatWasStillOpen) {
  serve({.timeout = 1s});
  auto slow = connect_to(port_);
  ASSERT_TRUE(slow && slow->send(get("/slow")));
  auto idle_first = connect_to(port_);  // counted from its accept, closed by the drain
  ASSERT_TRUE(idle_first);
  ASSERT_TRUE(eventually([&] { return pool_.requests_in_flight() == 1; }));
  pool_.drain();
  auto served = result();
  ASSERT_TRUE(served) << "serve() did not return";
  EXPECT_EQ(served->message(),
            "drain timed out after 1 s: 1 connection still open, 1 request in flight");
  EXPECT_TRUE(idle_first->peer_closed());
  // What was cut off is closed when serve() returns.
  EXPECT_TRUE(slow->peer_closed());
  EXPECT_EQ(log().find("drain finished"), std::string::npos);
}

TEST_F(Drain, ZeroTimeLimitDoesNotWait) {
  serve({.timeout = 0s});
  auto slow = connect_to(port_);
  ASSERT_TRUE(slow && slow->send(get("/slow")));
  ASSERT_TRUE(eventually([&] { return pool_.requests_in_flight() == 1; }));
  pool_.drain();
  auto served = result();
  ASSERT_TRUE(served) << "serve() did not return";
  EXPECT_EQ(served->message(),
            "drain timed out after 0 s: 1 connection still open, 1 request in flight");
}

// The drain's own listener serves requests that the process sends itself after the main
// listener closed, and is waited for; an extra listener is neither closed nor waited for,
// nor counted, and its connections close when serve() returns.
TEST_F(Drain, OwnListenerIsWaitedForAndExtraListenerIsLeftAlone) {
  std::promise<std::string> own_address;
  auto extra = loopback_acceptor(pool_.context(0));
  int extra_port = extra.local_endpoint().port();
  pool_.serve_extra(std::move(extra), gated_handler(gate_));
  serve({.on_own_address = [&](const std::string& a) { own_address.set_value(a); }});

  auto admin = connect_to(extra_port);
  ASSERT_TRUE(admin && admin->send(get("/fast")));
  Reply reply;
  ASSERT_TRUE(admin->read_reply(reply));
  auto slow = connect_to(port_);
  ASSERT_TRUE(slow && slow->send(get("/slow")));
  ASSERT_TRUE(eventually([&] { return pool_.requests_in_flight() == 1; }));
  EXPECT_EQ(pool_.open_connections(), 1u);

  pool_.drain();
  auto address = own_address.get_future();
  ASSERT_EQ(address.wait_for(10s), std::future_status::ready);
  auto [host, port] = platform::http::split_host_port(address.get()).value();
  EXPECT_EQ(host, "127.0.0.1");
  auto self = connect_to(std::stoi(port));
  ASSERT_TRUE(self && self->send(get("/slow")));
  ASSERT_TRUE(eventually([&] { return pool_.requests_in_flight() == 2; }));

  // The extra listener still serves, and keeps its connections alive.
  ASSERT_TRUE(admin->send(get("/fast")));
  ASSERT_TRUE(admin->read_reply(reply));
  EXPECT_TRUE(reply.keep_alive());
  auto admin_later = connect_to(extra_port);
  ASSERT_TRUE(admin_later && admin_later->send(get("/fast")));
  ASSERT_TRUE(admin_later->read_reply(reply));
  EXPECT_EQ(pool_.open_connections(), 2u);

  gate_.open = true;
  ASSERT_TRUE(self->read_reply(reply));
  EXPECT_EQ(reply.body(), "ok");
  EXPECT_FALSE(reply.keep_alive());
  ASSERT_TRUE(slow->read_reply(reply));
  auto served = result();
  ASSERT_TRUE(served) << "serve() did not return";
  EXPECT_FALSE(*served) << served->message();
  EXPECT_TRUE(admin->peer_closed());
  EXPECT_TRUE(admin_later->peer_closed());
  EXPECT_EQ(connect_to(std::stoi(port)), nullptr);
  EXPECT_EQ(connect_to(extra_port), nullptr);
}

}  // namespace

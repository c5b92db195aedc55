// Read and write deadlines against a scripted server that accepts and then goes silent:
// the connection is closed, its commands are sent again on a new one after the pause,
// a transaction whose EXEC got no answer is not taken as written, and replies that come
// slowly but in time are not cut off.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis/client.h"
#include "tests/platform/redis/fake_server.h"
#include "tests/platform/redis/io.h"

namespace platform::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::config_for;
using testing_support::FakeRedis;
using testing_support::run_coro;
using testing_support::run_until;

// Reads what the client sends and never answers, until the client goes away; `closed`
// then counts it.
FakeRedis::Script silent(int* closed) {
  return [closed](FakeRedis::Socket& s) -> asio::awaitable<void> {
    while (!(co_await FakeRedis::read_request(s)).empty()) {
    }
    if (closed) ++*closed;
  };
}

// Answers the first commands with `replies`, one each, then goes silent.
FakeRedis::Script answers_then_silent(std::vector<std::string> replies, int* closed) {
  return [replies, closed](FakeRedis::Socket& s) -> asio::awaitable<void> {
    std::string buffer;
    std::size_t next = 0;
    while (next < replies.size()) {
      std::string more = co_await FakeRedis::read_request(s);
      if (more.empty()) co_return;
      buffer += more;
      std::string out;
      for (std::size_t n = FakeRedis::take_commands(buffer).size(); n > 0 && next < replies.size();
           --n) {
        out += replies[next++];
      }
      if (!out.empty()) co_await FakeRedis::send(s, std::move(out));
    }
    co_await silent(closed)(s);
  };
}

// Answers as a store would, as far as the tests need: +OK to WATCH and UNWATCH, any
// other command with its last argument.
FakeRedis::Script store_like() {
  return FakeRedis::answering([](const std::vector<std::string>& c) {
    return c[0] == "WATCH" || c[0] == "UNWATCH" ? std::string("+OK\r\n")
                                                : FakeRedis::bulk(c.back());
  });
}

Config with_timeouts(const FakeRedis& server, int retries, std::chrono::milliseconds read,
                     std::chrono::milliseconds write = 1s) {
  Config c = config_for(server, retries);
  c.read_timeout = read;
  c.write_timeout = write;
  return c;
}

// The first connection stalls; the command, single or the WATCH that opens a
// transaction, fails over to the next connection, and the stalled one is closed.
TEST(ClientTimeouts, AStalledConnectionIsClosedAndTheCommandSentAgainOnANewOne) {
  struct Case {
    const char* what;
    std::function<asio::awaitable<Result<std::string>>(Client&)> run;
  };
  const Case cases[] = {
      {"pipelined GET", [](Client& c) { return c.get("k"); }},
      {"WATCH on a connection of its own",
       [](Client& c) -> asio::awaitable<Result<std::string>> {
         Result<std::string> got = Error(errc::not_connected);
         Error e = co_await c.watch("k", [&](Tx& tx) -> asio::awaitable<Error> {
           got = co_await tx.get("k");
           co_return Error{};
         });
         if (e) co_return e;
         co_return got;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    int closed = 0;
    FakeRedis server(io, {silent(&closed), store_like()});
    Client client(io.get_executor(), with_timeouts(server, 2, 100ms));
    auto r = run_coro(io, c.run(client));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, "k");
    EXPECT_EQ(server.connections(), 2);
    EXPECT_TRUE(run_until(
        io, [&] { return closed == 1; }, 10s));
    // The second connection went back to the pool and serves the next command.
    EXPECT_EQ(run_coro(io, client.get("again")).value(), "again");
    EXPECT_EQ(server.connections(), 2);
  }
}

// Every connection stalls: each attempt times out, and the last one's error is the
// command's, a network one that names the way it failed.
TEST(ClientTimeouts, AStoreThatAlwaysStallsFailsTheCommandAfterTheRetries) {
  struct Case {
    const char* what;
    std::chrono::milliseconds read, write;
    bool big;  // a command larger than the socket buffers, which nobody reads
    std::string operation;
  };
  const Case cases[] = {
      {"no reply", 50ms, 1s, false, "read"},
      {"write that never ends", 0ms, 50ms, true, "write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    int closed = 0;
    // Reads nothing at all: the client's write stays stuck once the buffers are full.
    auto deaf = [&](FakeRedis::Socket& s) -> asio::awaitable<void> {
      s.set_option(asio::socket_base::receive_buffer_size(4096));
      asio::steady_timer never(s.get_executor(), asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    FakeRedis server(io, {c.big ? FakeRedis::Script(deaf) : silent(&closed)});
    Client client(io.get_executor(), with_timeouts(server, 2, c.read, c.write));
    Error e;
    if (c.big) {
      std::string value(16 * 1024 * 1024, 'v');
      e = run_coro(io, client.set("k", value));
    } else {
      e = run_coro(io, client.ping());
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e, asio::error::timed_out);
    EXPECT_EQ(e.message(), c.operation + " tcp " + server.address() + ": i/o timeout");
    EXPECT_EQ(server.connections(), 3);
    if (!c.big) {
      EXPECT_TRUE(run_until(
          io, [&] { return closed == 3; }, 10s));
    }
  }
}

// EXEC's reply never comes: whether the server applied it is unknown, so the transaction
// fails (it is not retried), and its connection is not used again.
TEST(ClientTimeouts, ATransactionWhoseExecTimesOutIsNotReportedAsWritten) {
  asio::io_context io;
  int closed = 0;
  FakeRedis server(
      io, {answers_then_silent({"+OK\r\n", "$-1\r\n"}, &closed), FakeRedis::always("+PONG\r\n")});
  Client client(io.get_executor(), with_timeouts(server, 2, 100ms));
  int execs = 0;
  Error e = run_coro(io, client.watch("k", [&](Tx& tx) -> asio::awaitable<Error> {
    EXPECT_EQ((co_await tx.get("k")).error(), errc::nil);
    ++execs;
    co_return co_await tx.exec(Command{"SET", "k", "v"}, Command{"LPUSH", "q", "k"});
  }));
  EXPECT_EQ(execs, 1);
  EXPECT_EQ(e, asio::error::timed_out);
  EXPECT_EQ(e.message(), "read tcp " + server.address() + ": i/o timeout");
  EXPECT_TRUE(run_until(
      io, [&] { return closed == 1; }, 10s));
  EXPECT_FALSE(run_coro(io, client.ping()));
  EXPECT_EQ(server.connections(), 2);
}

// Replies to pipelined commands come one by one, each well within the read time-out but
// all of them together not: the deadline counts from the last reply, not from the write.
TEST(ClientTimeouts, SlowRepliesWithinTheTimeOutAreWaitedFor) {
  asio::io_context io;
  constexpr std::size_t kCommands = 4;
  auto slow = [](FakeRedis::Socket& s) -> asio::awaitable<void> {
    auto commands = co_await FakeRedis::read_commands(s, kCommands);
    asio::steady_timer pause(s.get_executor());
    for (const auto& c : commands) {
      pause.expires_after(400ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await FakeRedis::send(s, FakeRedis::bulk(c.back()));
    }
    co_await FakeRedis::echo_key()(s);
  };
  FakeRedis server(io, {slow, FakeRedis::echo_key()});
  Client client(io.get_executor(), with_timeouts(server, 0, 1000ms));
  std::vector<Result<std::string>> got(kCommands, Error(errc::not_connected));
  std::vector<std::string> keys;  // borrowed by the commands
  for (std::size_t i = 0; i < kCommands; ++i) keys.push_back("k" + std::to_string(i));
  std::size_t done = 0;
  for (std::size_t i = 0; i < kCommands; ++i) {
    asio::co_spawn(io, client.get(keys[i]), [&, i](std::exception_ptr, Result<std::string> r) {
      got[i] = std::move(r);
      ++done;
    });
  }
  ASSERT_TRUE(run_until(
      io, [&] { return done == kCommands; }, 30s));
  for (std::size_t i = 0; i < kCommands; ++i) {
    ASSERT_TRUE(got[i].has_value()) << i << ": " << got[i].error().message();
    EXPECT_EQ(*got[i], keys[i]);
  }
  EXPECT_EQ(server.connections(), 1);
}

// A connection with nothing owed holds no pending wait: a context whose commands are done
// runs out of work at once (the start-up check relies on it), however long the time-out.
TEST(ClientTimeouts, AnIdleConnectionLeavesNoWaitBehind) {
  asio::io_context server_io;
  FakeRedis server(server_io, {FakeRedis::echo_key()});
  std::thread serving([&] { server_io.run(); });

  asio::io_context io;
  {
    Client client(io.get_executor(), with_timeouts(server, 0, 1h, 1h));
    std::optional<Result<std::string>> got;
    asio::co_spawn(io, client.get("k"),
                   [&](std::exception_ptr, Result<std::string> r) { got = std::move(r); });
    io.run_for(20s);
    EXPECT_TRUE(io.stopped()) << "work left behind";
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->value(), "k");
  }
  server_io.stop();
  serving.join();
}

}  // namespace
}  // namespace platform::redis

// The client against a scripted server that misbehaves: every fault becomes an error
// value for that command, the connection is dropped, and the next command works on a
// fresh one. Also cancellation, mid-command and during a retry pause.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/redis/client.h"
#include "tests/platform/redis/fake_server.h"
#include "tests/platform/redis/io.h"
#include "tests/support/ports.h"

namespace platform::redis {
namespace {

namespace asio = boost::asio;
using testing_support::config_for;
using testing_support::FakeRedis;
using testing_support::run_coro;
using testing_support::run_until;

TEST(ClientFaults, BadReplyFailsTheCommandAndDropsTheConnection) {
  struct Case {
    const char* what;
    std::string first_reply;  // to GET, on the first connection
    error_code code;
    int connections;  // after a second GET that the next connection answers
  };
  const Case cases[] = {
      {"unknown type byte", "!oops\r\n", errc::protocol_error, 2},
      {"bad integer", ":12x\r\n", errc::protocol_error, 2},
      {"bulk without CRLF", "$3\r\nabcXY", errc::protocol_error, 2},
      {"bulk over 512 MiB", "$999999999999\r\n", errc::protocol_error, 2},
      {"cut mid-bulk", "$10\r\nabc", asio::error::eof, 2},
      {"cut mid-array", "*2\r\n$1\r\na\r\n", asio::error::eof, 2},
      {"cut before reply", "", asio::error::eof, 2},
      {"wrong type, well formed", "+OK\r\n", errc::unexpected_reply, 1},
      {"bytes nobody asked for", "$3\r\nold\r\n+EXTRA\r\n", {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    // Sends the reply and closes, except after a well-formed one: that connection stays
    // in sync and serves the next GET too.
    auto first = [bytes = c.first_reply](FakeRedis::Socket& s) -> asio::awaitable<void> {
      co_await FakeRedis::read_request(s);
      co_await FakeRedis::send(s, bytes);
      if (bytes == "+OK\r\n") {
        co_await FakeRedis::read_request(s);
        co_await FakeRedis::send(s, "$3\r\nnew\r\n");
      }
    };
    FakeRedis server(io, {first, FakeRedis::always("$3\r\nnew\r\n")});
    Client client(io.get_executor(), config_for(server));

    auto r = run_coro(io, client.get("k"));
    if (c.code) {
      ASSERT_TRUE(r.has_error());
      EXPECT_EQ(r.error(), c.code) << r.error().message();
    } else {
      EXPECT_EQ(r.value(), "old");
    }
    auto next = run_coro(io, client.get("k"));
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(*next, "new");
    EXPECT_EQ(server.connections(), c.connections);
  }
}

TEST(ClientFaults, ConnectionCutMidReplyIsRetried) {
  asio::io_context io;
  FakeRedis server(io, {FakeRedis::once_then_close("$5\r\nhal"),
                        FakeRedis::once_then_close("-LOADING not yet\r\n"),
                        FakeRedis::always("$5\r\nhello\r\n")});
  Client client(io.get_executor(), config_for(server, 5));
  auto r = run_coro(io, client.get("k"));
  // The cut is a network failure and is retried; an error reply is an answer and is not.
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().message(), "LOADING not yet");
  r = run_coro(io, client.get("k"));
  EXPECT_EQ(r.value(), "hello");
  EXPECT_EQ(server.connections(), 3);
}

TEST(ClientFaults, TlsToAPlainServerFails) {
  asio::io_context io;
  FakeRedis server(io, {FakeRedis::always("+PONG\r\n")});
  Config c = config_for(server);
  c.tls = true;
  Client client(io.get_executor(), c);
  Error e = run_coro(io, client.ping());
  EXPECT_TRUE(e);
  EXPECT_NE(e.message().find("tls handshake"), std::string::npos) << e.message();
}

// The server answers the first request only when the next one arrives, with the reply
// meant for the first in front: a client that lost count of the interrupted command
// would hand that stale reply to the next one. The connection stays in use: the
// interrupted command's reply is read and dropped. The command is cancelled through the
// awaiting coroutine, or through a slot given to the command itself.
TEST(ClientCancellation, InterruptedCommandsReplyIsDropped) {
  for (bool own_slot : {false, true}) {
    SCOPED_TRACE(own_slot ? "slot given to the command" : "slot of the coroutine");
    asio::io_context io;
    asio::cancellation_signal cancel;
    auto slow = [&](FakeRedis::Socket& s) -> asio::awaitable<void> {
      co_await FakeRedis::read_request(s);
      cancel.emit(asio::cancellation_type::terminal);  // the command is on the wire
      if (!(co_await FakeRedis::read_request(s)).empty()) {
        co_await FakeRedis::send(s, "$5\r\nstale\r\n$5\r\nfresh\r\n");
      }
      while (!(co_await FakeRedis::read_request(s)).empty()) {
        co_await FakeRedis::send(s, "$4\r\nnext\r\n");
      }
    };
    FakeRedis server(io, {slow});
    Config c = config_for(server);
    c.pool_size = 1;
    Client client(io.get_executor(), c);

    std::optional<Result<std::string>> first;
    // The second command goes out once the first has given up, before its reply came.
    asio::steady_timer gate(io, asio::steady_timer::time_point::max());
    auto done = [&](std::exception_ptr, Result<std::string> r) {
      first = r;
      gate.cancel();
    };
    if (own_slot) {
      asio::co_spawn(io, client.get("k", cancel.slot()), done);
    } else {
      asio::co_spawn(io, client.get("k"), asio::bind_cancellation_slot(cancel.slot(), done));
    }
    auto second = run_coro(io, [&]() -> asio::awaitable<Result<std::string>> {
      co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return co_await client.get("k");
    }());
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->has_error());
    EXPECT_EQ(first->error(), asio::error::operation_aborted);
    EXPECT_EQ(second.value(), "fresh");
    EXPECT_EQ(run_coro(io, client.get("k")).value(), "next");
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST(ClientCancellation, RetryPauseAndPoolWaitAreCancellable) {
  asio::io_context io;
  Config c;
  c.address = "127.0.0.1:" + std::to_string(testing_support::free_port());  // refuses
  c.min_backoff = c.max_backoff = std::chrono::hours(1);
  c.pool_size = 1;
  Client client(io.get_executor(), c);

  asio::cancellation_signal cancel_pause, cancel_wait;
  std::optional<Error> paused, waiting;
  asio::co_spawn(io, client.ping(),
                 asio::bind_cancellation_slot(cancel_pause.slot(),
                                              [&](std::exception_ptr, Error e) { paused = e; }));
  // Refused, then the hour-long pause.
  ASSERT_TRUE(run_until(io, [&] { return client.pausing() == 1 || paused; }));
  ASSERT_FALSE(paused.has_value());
  cancel_pause.emit(asio::cancellation_type::terminal);
  for (int i = 0; i < 50 && !paused; ++i) io.run_one_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(paused.has_value());
  EXPECT_EQ(*paused, asio::error::operation_aborted);

  // The same pause, cancelled through a slot given to the command.
  asio::cancellation_signal cancel_own;
  std::optional<Result<std::string>> own;
  io.restart();
  asio::co_spawn(io, client.hget("h", "f", cancel_own.slot()),
                 [&](std::exception_ptr, Result<std::string> r) { own = r; });
  ASSERT_TRUE(run_until(io, [&] { return client.pausing() == 1 || own; }));
  ASSERT_FALSE(own.has_value());
  cancel_own.emit(asio::cancellation_type::terminal);
  for (int i = 0; i < 50 && !own; ++i) io.run_one_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(own.has_value());
  ASSERT_TRUE(own->has_error());
  EXPECT_EQ(own->error(), asio::error::operation_aborted);

  io.restart();              // the loop ran out of work above, which stops it
  std::size_t received = 0;  // commands the server has read, and never answers
  FakeRedis silent(io, {[&](FakeRedis::Socket& s) -> asio::awaitable<void> {
                     received = (co_await FakeRedis::read_commands(s, 2)).size();
                     co_await FakeRedis::read_request(s);
                   }});
  Config sc = config_for(silent);
  sc.pool_size = 1;
  Client busy(io.get_executor(), sc);
  asio::cancellation_signal cancel_holder;
  std::optional<Error> holder;
  asio::co_spawn(io, busy.ping(),
                 asio::bind_cancellation_slot(cancel_holder.slot(),
                                              [&](std::exception_ptr, Error e) { holder = e; }));
  asio::co_spawn(io, busy.ping(),
                 asio::bind_cancellation_slot(cancel_wait.slot(),
                                              [&](std::exception_ptr, Error e) { waiting = e; }));
  // The first holds the only connection, silent; the second waits for it.
  ASSERT_TRUE(run_until(io, [&] { return received == 2 || holder || waiting; }));
  ASSERT_FALSE(holder.has_value());
  ASSERT_FALSE(waiting.has_value());
  cancel_wait.emit(asio::cancellation_type::terminal);
  for (int i = 0; i < 50 && !waiting; ++i) io.run_one_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(*waiting, asio::error::operation_aborted);
  cancel_holder.emit(asio::cancellation_type::terminal);
  for (int i = 0; i < 50 && !holder; ++i) io.run_one_for(std::chrono::milliseconds(20));
  EXPECT_EQ(holder.value_or(Error{}), asio::error::operation_aborted);
}

}  // namespace
}  // namespace platform::redis

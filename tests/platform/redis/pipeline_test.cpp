// Pipelining of single commands: commands issued together share one connection and go
// out together, and every caller gets its own reply or error whatever happens to the
// others in flight with it: error replies, cancellation, bad bytes, a dropped connection.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis/client.h"
#include "tests/platform/redis/fake_server.h"
#include "tests/platform/redis/io.h"
#include "tests/platform/redis/shared_server.h"
#include "tests/support/certs.h"
#include "tests/support/ports.h"
#include "tests/support/redis_server.h"

namespace platform::redis {
namespace {

namespace asio = boost::asio;
using testing_support::config_for;
using testing_support::FakeRedis;
using testing_support::RedisServer;

// A command's outcome as one text: the value, or "error: " and the error's text.
using Outcome = std::string;
using Op = std::function<asio::awaitable<Outcome>()>;

Outcome outcome(const Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

// Starts every op in the same turn of the loop (each may be bound to a cancellation
// slot) and runs the loop until all have finished; bounded in time.
std::vector<Outcome> run_together(asio::io_context& io, const std::vector<Op>& ops,
                                  std::vector<asio::cancellation_signal>* cancel = nullptr) {
  std::vector<std::optional<Outcome>> out(ops.size());
  std::size_t left = ops.size();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    auto done = [&out, &left, i](std::exception_ptr e, Outcome o) {
      out[i] = e ? "exception" : std::move(o);
      --left;
    };
    if (cancel) {
      asio::co_spawn(io, ops[i](), asio::bind_cancellation_slot((*cancel)[i].slot(), done));
    } else {
      asio::co_spawn(io, ops[i](), done);
    }
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  io.restart();
  while (left > 0 && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
  std::vector<Outcome> results;
  for (auto& o : out) results.push_back(o.value_or("unfinished"));
  return results;
}

Op get_op(Client& client, std::string key) {
  return [&client, key]() -> asio::awaitable<Outcome> {
    auto r = co_await client.get(key);
    co_return outcome(r);
  };
}

// Counters of the server's INFO stats, read with one command. That command counts as a
// connection and a read in its own figures, and as a command only in later ones.
struct Stats {
  std::int64_t connections, reads, commands;
};
Stats stats(const RedisServer& server) {
  std::string info = server.run({"INFO", "stats"});
  auto get = [&](const std::string& name) -> std::int64_t {
    auto at = info.find(name + ":");
    return at == std::string::npos ? -1 : std::stoll(info.substr(at + name.size() + 1));
  };
  return {get("total_connections_received"), get("total_reads_processed"),
          get("total_commands_processed")};
}

class PipelineTest : public SharedServerTest {};

// 100 coroutines, two commands each: every reply reaches its own caller, and the server
// sees one connection and a handful of reads, not one per command.
TEST_F(PipelineTest, ConcurrentCommandsShareOneConnectionAndFewReads) {
  constexpr int kTasks = 100;
  std::vector<std::string> hset{"HSET", "h"}, mset{"MSET"};
  for (int i = 0; i < kTasks; ++i) {
    hset.insert(hset.end(), {"f" + std::to_string(i), "hv" + std::to_string(i)});
    mset.insert(mset.end(), {"g" + std::to_string(i), "gv" + std::to_string(i)});
  }
  server_->run(hset);
  server_->run(mset);
  Client client(io_.get_executor(), config());

  std::vector<Op> ops;
  std::vector<Outcome> want;
  for (int i = 0; i < kTasks; ++i) {
    std::string n = std::to_string(i);
    switch (i % 3) {
      case 0:  // HGET, then GET
        ops.push_back([&client, n]() -> asio::awaitable<Outcome> {
          auto a = co_await client.hget("h", "f" + n);
          auto b = co_await client.get("g" + n);
          co_return outcome(a) + "," + outcome(b);
        });
        want.push_back("hv" + n + ",gv" + n);
        break;
      case 1:  // SET, then GET of what was set
        ops.push_back([&client, n]() -> asio::awaitable<Outcome> {
          Error e = co_await client.set("s" + n, "sv" + n);
          auto b = co_await client.get("s" + n);
          co_return (e ? "error: " + e.message() : "OK") + "," + outcome(b);
        });
        want.push_back("OK,sv" + n);
        break;
      default:  // GET of a missing key, then HGET
        ops.push_back([&client, n]() -> asio::awaitable<Outcome> {
          auto a = co_await client.get("none" + n);
          auto b = co_await client.hget("h", "f" + n);
          co_return outcome(a) + "," + outcome(b);
        });
        want.push_back("error: redis: nil,hv" + n);
    }
  }
  Stats before = stats(*server_);
  EXPECT_EQ(run_together(io_, ops), want);
  Stats after = stats(*server_);

  EXPECT_EQ(after.commands - before.commands, 2 * kTasks + 1);  // + the first INFO
  EXPECT_EQ(after.connections - before.connections, 1 + 1);     // + the second INFO's
  // The second INFO's read, and one at most for the first one's connection closing.
  EXPECT_LE(after.reads - before.reads - 2, 10) << "reads for " << 2 * kTasks << " commands";
}

TEST_F(PipelineTest, ErrorRepliesInABatchFailOnlyTheirCommands) {
  server_->run({"SET", "s", "value"});
  server_->run({"HSET", "hash", "f", "v"});
  Client client(io_.get_executor(), config());
  auto raw = [&client](std::vector<std::string> args) -> Op {
    return [&client, args]() -> asio::awaitable<Outcome> {
      std::vector<std::string_view> views(args.begin(), args.end());
      auto r = co_await client.command(views);
      if (!r) co_return "error: " + r.error().message();
      co_return r->str.empty() ? std::to_string(r->integer) : r->str;
    };
  };
  struct Case {
    Op op;
    Outcome want;
  };
  const Case cases[] = {
      {get_op(client, "s"), "value"},
      {get_op(client, "hash"),
       "error: WRONGTYPE Operation against a key holding the wrong kind of value"},
      {raw({"HGET", "hash", "f"}), "v"},
      {raw({"NOSUCHCOMMAND", "x"}),
       "error: ERR unknown command 'NOSUCHCOMMAND', with args beginning with: 'x' "},
      {get_op(client, "missing"), "error: redis: nil"},
      {raw({"SET", "only-key"}), "error: ERR wrong number of arguments for 'set' command"},
      {raw({"EXISTS", "s"}), "1"},
      {get_op(client, "s"), "value"},
  };
  std::vector<Op> ops;
  std::vector<Outcome> want;
  for (const Case& c : cases) {
    ops.push_back(c.op);
    want.push_back(c.want);
  }
  Stats before = stats(*server_);
  EXPECT_EQ(run_together(io_, ops), want);
  EXPECT_EQ(run_together(io_, ops), want);  // the connection stayed in step
  EXPECT_EQ(stats(*server_).connections - before.connections, 1 + 1);
}

TEST_F(PipelineTest, CallersOnOtherThreadsAndContexts) {
  asio::io_context client_io;
  auto work = asio::make_work_guard(client_io);
  std::thread client_thread([&] { client_io.run(); });
  Client client(client_io.get_executor(), config());

  // Callers on the test's own context and on the client's, at once.
  constexpr int kTasks = 50, kEach = 20;
  std::atomic<int> failures{0}, left{2 * kTasks};
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kEach; ++i) {
      if (!co_await client.command("INCR", "n")) ++failures;
    }
    --left;
  };
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(io_, task(), asio::detached);
    asio::co_spawn(client_io, task(), asio::detached);
  }
  // Runs until the test's context has no work left: its callers' waits must count.
  io_.run_for(std::chrono::seconds(30));
  work.reset();
  client_thread.join();
  EXPECT_EQ(left, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server_->run({"GET", "n"}), std::to_string(2 * kTasks * kEach));
}

TEST(PipelineTls, ConcurrentCommandsOverTls) {
  testing_support::TempDir dir;
  auto ca = testing_support::make_ca("test ca");
  auto leaf = testing_support::make_leaf(ca, "redis", {}, {"127.0.0.1"});
  int tls_port = testing_support::free_port();
  RedisServer server({"--tls-port", std::to_string(tls_port), "--tls-cert-file",
                      dir.write("cert.pem", leaf.cert), "--tls-key-file",
                      dir.write("key.pem", leaf.key), "--tls-ca-cert-file",
                      dir.write("ca.pem", ca.cert), "--tls-auth-clients", "no"});
  server.run({"MSET", "a", "1", "b", "2", "c", "3"});

  // The client trusts the system's store, which OpenSSL reads from here.
  ::setenv("SSL_CERT_FILE", (dir.path() + "/ca.pem").c_str(), 1);
  Config c;
  c.address = "127.0.0.1:" + std::to_string(tls_port);
  c.tls = true;
  asio::io_context io;
  Client client(io.get_executor(), c);
  ::unsetenv("SSL_CERT_FILE");

  std::vector<Op> ops;
  std::vector<Outcome> want;
  for (int round = 0; round < 20; ++round) {
    for (std::string key : {"a", "b", "c", "d"}) {
      ops.push_back(get_op(client, key));
      want.push_back(key == "d" ? "error: redis: nil" : std::to_string(key[0] - 'a' + 1));
    }
  }
  Stats before = stats(server);
  EXPECT_EQ(run_together(io, ops), want);
  EXPECT_EQ(stats(server).connections - before.connections, 1 + 1);
}

// The server reads all five commands before anything is answered; the one at
// `cancelled` is cancelled then, and the replies of all five follow.
TEST(PipelineCancellation, CancelledCommandInABatch) {
  for (std::size_t cancelled : {0u, 2u, 4u}) {
    SCOPED_TRACE(cancelled);
    asio::io_context io;
    std::vector<asio::cancellation_signal> cancel(5);
    auto script = [&](FakeRedis::Socket& s) -> asio::awaitable<void> {
      auto commands = co_await FakeRedis::read_commands(s, 5);
      cancel[cancelled].emit(asio::cancellation_type::terminal);
      std::string replies;
      for (auto& c : commands) replies += FakeRedis::bulk(c.back());
      co_await FakeRedis::send(s, replies);
      co_await FakeRedis::echo_key()(s);
    };
    FakeRedis server(io, {script});
    Client client(io.get_executor(), config_for(server));
    std::vector<Op> ops;
    std::vector<Outcome> want;
    for (int i = 0; i < 5; ++i) {
      ops.push_back(get_op(client, "k" + std::to_string(i)));
      want.push_back(i == int(cancelled) ? "error: Operation canceled" : "k" + std::to_string(i));
    }
    EXPECT_EQ(run_together(io, ops, &cancel), want);
    EXPECT_EQ(run_together(io, {get_op(client, "next")}), std::vector<Outcome>{"next"});
    EXPECT_EQ(server.connections(), 1);
  }
}

// Every command of the batch is in flight when the bytes go wrong or the connection
// ends: what was answered stands, the rest fail (garbage) or are sent again on a new
// connection (a cut connection), and none of them twice.
TEST(PipelineFaults, FailureWithCommandsInFlight) {
  struct Case {
    const char* what;
    std::string after_two;  // sent after the replies to the first two commands
    std::vector<Outcome> want;
    std::vector<std::string> resent;  // commands the second connection saw
  };
  const std::string garbage = "error: redis: protocol error";
  const Case cases[] = {
      {"garbage", "!oops\r\n", {"k0", "k1", garbage, garbage, garbage, "next"}, {"next"}},
      {"a bad length", "$-7\r\n", {"k0", "k1", garbage, garbage, garbage, "next"}, {"next"}},
      {"closed", "", {"k0", "k1", "k2", "k3", "k4", "next"}, {"k2", "k3", "k4", "next"}},
      {"closed mid-reply",
       "$2\r\nk",
       {"k0", "k1", "k2", "k3", "k4", "next"},
       {"k2", "k3", "k4", "next"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto first = [&](FakeRedis::Socket& s) -> asio::awaitable<void> {
      co_await FakeRedis::read_commands(s, 5);
      co_await FakeRedis::send(s, FakeRedis::bulk("k0") + FakeRedis::bulk("k1") + c.after_two);
    };
    std::vector<std::string> resent;
    FakeRedis server(io, {first, FakeRedis::echo_key(&resent)});
    Client client(io.get_executor(), config_for(server, 3));
    std::vector<Op> ops;
    for (int i = 0; i < 5; ++i) ops.push_back(get_op(client, "k" + std::to_string(i)));
    auto got = run_together(io, ops);
    auto next = run_together(io, {get_op(client, "next")});
    got.push_back(next[0]);
    EXPECT_EQ(got, c.want);
    // Retried commands wait out their pauses, and may come back in any order.
    if (!resent.empty()) std::sort(resent.begin(), resent.end() - 1);
    EXPECT_EQ(resent, c.resent);
    EXPECT_EQ(server.connections(), 2);
  }
}

// Callers that send again as their replies are handed out do not wait for the rest of
// the batch: their commands go out while a later reply is still half read, so a server
// that waits for them before it finishes that reply is not stalled. When the connection
// then ends, they go out again on the next one with the unanswered commands, once each,
// and every reply reaches its own caller.
TEST(PipelineFaults, CommandsQueuedDuringAHandOutGoOutBeforeTheRestOfTheBatch) {
  asio::io_context io;
  std::vector<std::vector<std::string>> followed;
  auto first = [&](FakeRedis::Socket& s) -> asio::awaitable<void> {
    co_await FakeRedis::read_commands(s, 4);
    co_await FakeRedis::send(s, FakeRedis::bulk("k0") + FakeRedis::bulk("k1") + "$2\r\nk");
    followed = co_await FakeRedis::read_commands(s, 2);
  };  // and closes, the third reply cut short
  std::vector<std::string> resent;
  FakeRedis server(io, {first, FakeRedis::echo_key(&resent)});
  Client client(io.get_executor(), config_for(server, 3));
  auto twice = [&client](std::string key) -> Op {
    return [&client, key]() -> asio::awaitable<Outcome> {
      auto a = co_await client.get(key);
      auto b = co_await client.get(key + "-again");
      co_return outcome(a) + "," + outcome(b);
    };
  };
  std::vector<Op> ops;
  for (int i = 0; i < 4; ++i) ops.push_back(twice("k" + std::to_string(i)));
  EXPECT_EQ(run_together(io, ops),
            (std::vector<Outcome>{"k0,k0-again", "k1,k1-again", "k2,k2-again", "k3,k3-again"}));
  ASSERT_EQ(followed.size(), 2u);
  EXPECT_EQ(followed[0].back(), "k0-again");
  EXPECT_EQ(followed[1].back(), "k1-again");
  std::sort(resent.begin(), resent.end());
  EXPECT_EQ(resent,
            (std::vector<std::string>{"k0-again", "k1-again", "k2", "k2-again", "k3", "k3-again"}));
  EXPECT_EQ(server.connections(), 2);
}

// Replies nobody waits for any more are not awaited for ever: a silent server's
// connection is closed, so that it ends and its io_context can run out of work.
TEST(PipelineCancellation, SilentServerAfterEveryCallerGaveUp) {
  asio::io_context io;
  std::vector<asio::cancellation_signal> cancel(1);
  bool closed = false;
  auto silent = [&](FakeRedis::Socket& s) -> asio::awaitable<void> {
    co_await FakeRedis::read_request(s);
    cancel[0].emit(asio::cancellation_type::terminal);
    closed = (co_await FakeRedis::read_request(s)).empty();
  };
  FakeRedis server(io, {silent, FakeRedis::echo_key()});
  Client client(io.get_executor(), config_for(server));
  EXPECT_EQ(run_together(io, {get_op(client, "k")}, &cancel),
            std::vector<Outcome>{"error: Operation canceled"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!closed && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
  EXPECT_TRUE(closed);
  EXPECT_EQ(run_together(io, {get_op(client, "next")}), std::vector<Outcome>{"next"});
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace platform::redis

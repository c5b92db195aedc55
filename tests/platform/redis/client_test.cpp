// The client against a real redis-server: each command, errors as values, login,
// database choice, retries across a restart, transactions, and use from many threads.
#include "platform/redis/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "tests/platform/redis/io.h"
#include "tests/platform/redis/shared_server.h"
#include "tests/support/redis_server.h"

namespace platform::redis {
namespace {

namespace asio = boost::asio;
using testing_support::RedisServer;
using testing_support::run_coro;

// Tests drive the client through one path and check it through another: run() blocks on the
// fixture's io_context until a client coroutine ends, while server_->run acts on the same
// redis-server without going through the client. Setup is mostly done on the server side, and the
// effects of writes are read back there. The tests count on an empty store at their start, since
// they expect first list lengths of 1 and no keys in database 0. Transactions go through watch(),
// which hands a Tx to a body coroutine; the body reads and then calls exec, and its result becomes
// that of watch(). The login tests start a server per case instead.
class ClientTest : public SharedServerTest {
 protected:
  // Blocks until the coroutine ends and gives its result. An exception that leaves the coroutine
  // must come out here too: EveryWayOutEndsTheWatch catches one.
  template <class T>
  T run(asio::awaitable<T> op) {
    // An awaitable can only be moved, and it can be run once.
    return run_coro(io_, std::move(op));
  }
};

TEST_F(ClientTest, ReadsGiveValueNilOrServerError) {
  server_->run({"SET", "s", "value"});
  server_->run({"HSET", "settings", "api-key", "token"});
  std::string big(300 * 1024, 'x');  // larger than one socket read
  // A bulk string is framed by its length, so CRLF and NUL are plain data inside it. A client that
  // looked for a line end would cut this value at byte 1000, and one that used C strings at byte
  // 5000.
  big[1000] = '\r';
  big[1001] = '\n';
  big[5000] = '\0';
  server_->run({"SET", "big", big});
  Client client(io_.get_executor(), config());

  struct Case {
    const char* what;
    // A function rather than a ready awaitable, so that each command is created only when its turn
    // in the loop comes.
    std::function<asio::awaitable<Result<std::string>>()> read;
    std::string value;  // or the error text
    // Left at its default for a read that must succeed; the loop branches on that.
    error_code code;
  };
  const Case cases[] = {
      {"GET", [&] { return client.get("s"); }, "value", {}},
      {"GET binary", [&] { return client.get("big"); }, big, {}},
      {"GET missing", [&] { return client.get("none"); }, "redis: nil", errc::nil},
      {"HGET", [&] { return client.hget("settings", "api-key"); }, "token", {}},
      {"HGET missing field", [&] { return client.hget("settings", "x"); }, "redis: nil", errc::nil},
      {"HGET missing key", [&] { return client.hget("none", "x"); }, "redis: nil", errc::nil},
      {"GET of a hash", [&] { return client.get("settings"); },
       "WRONGTYPE Operation against a key holding the wrong kind of value", errc::server_error},
  };
  for (const Case& c : cases) {
    auto r = run(c.read());
    if (c.code) {
      ASSERT_TRUE(r.has_error()) << c.what;
      EXPECT_EQ(r.error(), c.code) << c.what;
      EXPECT_EQ(r.error().message(), c.value) << c.what;
    } else {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
      // Compared inside EXPECT_TRUE so that a mismatch on the 300 KiB value doesn't print both
      // strings.
      EXPECT_TRUE(*r == c.value) << c.what;
    }
  }
}

TEST_F(ClientTest, WritesLandInTheStore) {
  server_->run({"SADD", "settings:cluster:ipv4", "10.0.0.1"});
  Client client(io_.get_executor(), config());

  // The Error is false on success, so EXPECT_FALSE means the write was accepted.
  EXPECT_FALSE(run(client.set("k", "v1")));
  EXPECT_EQ(server_->run({"GET", "k"}), "v1");
  // Gives k an expiry for the next SET to clear; TTL answers -1 for a key that exists without one.
  server_->run({"EXPIRE", "k", "1000"});
  EXPECT_FALSE(run(client.set("k", "v2")));
  EXPECT_EQ(server_->run({"TTL", "k"}), "-1");  // a plain SET clears the expiry

  // LPUSH answers with the new length and adds at the head, so pushing a and then b gives lengths
  // 1 and 2 and the order b,a.
  EXPECT_EQ(run(client.lpush("q", "a")).value(), 1);
  EXPECT_EQ(run(client.lpush("q", "b")).value(), 2);
  EXPECT_EQ(server_->run({"LRANGE", "q", "0", "-1"}), "b,a");

  // DEL answers with the number of keys it removed: 1 while k exists, then 0, which is not an
  // error.
  EXPECT_EQ(run(client.del("k")).value(), 1);
  EXPECT_EQ(run(client.del("k")).value(), 0);
  EXPECT_EQ(server_->run({"EXISTS", "k"}), "0");

  EXPECT_TRUE(run(client.sismember("settings:cluster:ipv4", "10.0.0.1")).value());
  EXPECT_FALSE(run(client.sismember("settings:cluster:ipv4", "10.0.0.2")).value());
  // q is a list, so the server refuses a set command on it; that must arrive as an error and not
  // as "not a member".
  EXPECT_EQ(run(client.sismember("q", "a")).error(), errc::server_error);

  // PUBLISH answers with the number of subscribers reached, and nobody is subscribed here.
  EXPECT_EQ(run(client.publish("website_deleted_events", "example.com")).value(), 0);
  EXPECT_FALSE(run(client.ping()));
}

TEST_F(ClientTest, MgetKeepsOrderAndMarksMissingKeys) {
  server_->run({"SET", "a", "1"});
  server_->run({"SET", "c", "3"});
  server_->run({"HSET", "h", "f", "v"});
  Client client(io_.get_executor(), config());
  std::vector<std::string> keys{"a", "b", "c", "h"};
  auto r = run(client.mget(keys));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The last key holds a hash. MGET gives nil for it, where a GET of the same key would be a
  // WRONGTYPE error.
  std::vector<std::optional<std::string>> want{"1", std::nullopt, "3", std::nullopt};
  EXPECT_EQ(*r, want);
  EXPECT_TRUE(run(client.mget(std::span<const std::string>{})).has_error());  // MGET needs a key
}

TEST_F(ClientTest, CommandGivesTheRawReply) {
  Client client(io_.get_executor(), config());
  auto r = run(client.command("RPUSH", "l", "x", "y"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->integer, 2);
  r = run(client.command("LRANGE", "l", "0", "-1"));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->elements.size(), 2u);
  EXPECT_EQ(r->elements[1].str, "y");
  r = run(client.command("NOSUCHCOMMAND"));
  ASSERT_TRUE(r.has_error());
  // rfind with position 0 can match only at the start, which makes this a prefix check; the rest
  // of the text is left to the server.
  EXPECT_EQ(r.error().message().rfind("ERR unknown command", 0), 0u) << r.error().message();
}

TEST_F(ClientTest, SelectsTheConfiguredDatabase) {
  Config c = config();
  c.database = 3;
  Client client(io_.get_executor(), c);
  ASSERT_FALSE(run(client.set("k", "v")));
  // INFO keyspace lists just the databases that hold keys, so a missing db0 line shows that the
  // write didn't land in the default database.
  std::string keyspace = server_->run({"INFO", "keyspace"});
  EXPECT_NE(keyspace.find("db3:keys=1"), std::string::npos) << keyspace;
  EXPECT_EQ(keyspace.find("db0:"), std::string::npos) << keyspace;
}

TEST_F(ClientTest, ManyCoroutinesOnManyThreadsShareASmallPool) {
  Config c = config();
  c.pool_size = 3;
  // The client's own context, run by one thread; its callers run on four others.
  asio::io_context client_io;
  // Without the guard, client_io.run() could return before the first command gives it work, and
  // the client would then have no thread.
  auto work = asio::make_work_guard(client_io);
  std::thread client_thread([&] { client_io.run(); });
  asio::io_context io;
  Client client(client_io.get_executor(), c);
  constexpr int kTasks = 40, kEach = 25;
  std::atomic<int> failures{0};
  std::promise<void> all_done;
  std::atomic<int> left{kTasks};
  for (int t = 0; t < kTasks; ++t) {
    // The coroutines refer to locals of this test, which is sound because the threads that run
    // them are joined before it returns.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            if (!co_await client.command("INCR", "n")) ++failures;
          }
        },
        [&](std::exception_ptr) {
          if (--left == 0) all_done.set_value();
        });
  }
  std::vector<std::thread> threads;
  // Started after all the coroutines are spawned, so run() finds work at once and returns when the
  // last of them has ended.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  // The order matters: callers need client_io until they finish, so the guard goes after their
  // join, and client_thread can't end while the guard is held.
  work.reset();
  client_thread.join();
  EXPECT_EQ(failures, 0);
  // 40 tasks of 25 increments make 1000. A lower count means a lost command, a higher one a
  // command that ran twice.
  EXPECT_EQ(server_->run({"GET", "n"}), std::to_string(kTasks * kEach));
  std::string info = server_->run({"INFO", "clients"});
  // 18 is the length of "connected_clients:"; stoi stops at the line end after the digits.
  int clients = std::stoi(info.substr(info.find("connected_clients:") + 18));
  EXPECT_LE(clients, static_cast<int>(c.pool_size) + 1);  // + the helper's own connection
}

TEST_F(ClientTest, RetriesAcrossAServerRestart) {
  Config c = config();
  c.min_backoff = std::chrono::milliseconds(50);
  c.max_backoff = std::chrono::milliseconds(200);
  Client client(io_.get_executor(), c);
  ASSERT_FALSE(run(client.set("k", "before")));

  // The pooled connection dies with the server; it must not cost the command its life.
  server_->stop();
  server_->start();
  c.max_retries = 0;
  Client no_retries(io_.get_executor(), c);
  // Leaves a live connection in the pool for the next restart to kill. With no retries allowed,
  // the set that follows can't hide a dead connection behind a second attempt.
  ASSERT_FALSE(run(no_retries.ping()));
  server_->stop();
  server_->start();
  EXPECT_FALSE(run(no_retries.set("k", "again"))) << "stale pooled connection reused";

  // Down while the command is tried: refused, then served once the server is back. The
  // server comes back while the command waits out its pause after a refusal.
  server_->stop();
  // Empty while the command is running; once set, it holds an Error that is false on success.
  std::optional<Error> e;
  asio::co_spawn(io_, client.set("k", "after"), [&](std::exception_ptr, Error r) { e = r; });
  // A pause count of 1 shows that the command was refused and is waiting to retry. The test on e
  // ends the wait early if the command gave up instead.
  ASSERT_TRUE(testing_support::run_until(io_, [&] { return client.pausing() == 1 || e; }));
  ASSERT_FALSE(e.has_value()) << "ended while the server was down: " << e->message();
  server_->start();
  ASSERT_TRUE(testing_support::run_until(io_, [&] { return e.has_value(); }));
  EXPECT_FALSE(*e) << e->message();
  EXPECT_EQ(server_->run({"GET", "k"}), "after");

  server_->stop();
  // The result is kept and checked after the restart, so the server is running again when the test
  // ends.
  Error down = run(no_retries.ping());
  server_->start();
  EXPECT_EQ(down, asio::error::connection_refused) << down.message();
}

// Doesn't use the shared server, because each case needs one started with its own login arguments.
class AuthTest : public ::testing::Test {
 protected:
  asio::io_context io_;
};

TEST_F(AuthTest, LogsInWithPasswordOrUserAndPassword) {
  struct Case {
    std::vector<std::string> server_args;
    std::string user, password;
    std::string error_prefix;  // empty: logs in
  };
  // Enables alice with the password wonder and gives her all keys, channels and commands.
  const std::vector<std::string> acl{"--user", "alice", "on", ">wonder", "~*", "&*", "+@all"};
  const Case cases[] = {
      {{"--requirepass", "secret"}, "", "secret", ""},
      {{"--requirepass", "secret"}, "", "wrong", "WRONGPASS"},
      {{"--requirepass", "secret"}, "", "", "NOAUTH"},
      {acl, "alice", "wonder", ""},
      {acl, "alice", "nope", "WRONGPASS"},
      {acl, "bob", "wonder", "WRONGPASS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + ":" + c.password);
    RedisServer server(c.server_args);
    Config config;
    config.address = server.address();
    config.user = c.user;
    config.password = c.password;
    // Retries are allowed, so this also checks that a refused login is taken as a final answer.
    config.max_retries = 3;
    config.min_backoff = std::chrono::milliseconds(60'000);  // a retry would hang the test
    Client client(io_.get_executor(), config);
    Error e = run_coro(io_, client.ping());
    if (c.error_prefix.empty()) {
      EXPECT_FALSE(e) << e.message();
    } else {
      EXPECT_EQ(e, errc::server_error);
      EXPECT_EQ(e.message().rfind(c.error_prefix, 0), 0u) << e.message();
    }
  }
}

class TxTest : public ClientTest {};

TEST_F(TxTest, ExecAppliesAllCommandsAtOnce) {
  Client client(io_.get_executor(), config());
  // Starts as a success, so the nil seen below can only come from the read inside the body.
  Result<std::string> before = std::string();
  Error e = run(client.watch("ic:domain:a.com", [&](Tx& tx) -> asio::awaitable<Error> {
    before = co_await tx.get("ic:domain:a.com");
    co_return co_await tx.exec(Command{"SET", "ic:domain:a.com", "{}"},
                               Command{"LPUSH", "website_queue", "a.com"});
  }));
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(before.error(), errc::nil);
  EXPECT_EQ(server_->run({"GET", "ic:domain:a.com"}), "{}");
  EXPECT_EQ(server_->run({"LRANGE", "website_queue", "0", "-1"}), "a.com");
}

TEST_F(TxTest, ConcurrentWriteAbortsExec) {
  server_->run({"SET", "k", "v1"});
  Client client(io_.get_executor(), config());
  Error e = run(client.watch("k", [&](Tx& tx) -> asio::awaitable<Error> {
    auto v = co_await tx.get("k");
    EXPECT_EQ(v.value(), "v1");
    // This call blocks the coroutine's thread, so the write is complete before exec sends
    // anything, and it falls after WATCH.
    server_->run({"SET", "k", "other"});  // another writer, between read and EXEC
    co_return co_await tx.exec(Command{"SET", "k", "mine"}, Command{"LPUSH", "q", "k"});
  }));
  EXPECT_EQ(e, errc::tx_failed);
  EXPECT_EQ(e.message(), "redis: transaction failed");
  EXPECT_EQ(server_->run({"GET", "k"}), "other");
  // The push must be dropped along with the SET; LLEN of a missing key is 0.
  EXPECT_EQ(server_->run({"LLEN", "q"}), "0");
}

TEST_F(TxTest, TheObserverHearsOfEveryCommandAndHowItEnded) {
  server_->run({"SET", "k", "v1"});
  Config observed = config();
  std::vector<std::pair<std::string, CommandResult>> heard;
  observed.observer = [&](const CommandEvent& e) {
    EXPECT_GE(e.duration.count(), 0);
    heard.emplace_back(std::string(e.command), e.result);
  };
  Client client(io_.get_executor(), observed);
  (void)run(client.get("k"));
  (void)run(client.get("missing"));
  (void)run(client.hget("k", "f"));  // WRONGTYPE
  (void)run(client.watch("k", [&](Tx& tx) -> asio::awaitable<Error> {
    (void)co_await tx.get("k");
    server_->run({"SET", "k", "other"});
    co_return co_await tx.exec(Command{"SET", "k", "mine"});  // aborted: a nil EXEC
  }));
  (void)run(client.watch("k", [&](Tx& tx) -> asio::awaitable<Error> {
    co_return co_await tx.exec(Command{"SET", "k", "mine"});
  }));
  // Commands queued in a transaction aren't reported one by one: the outcome shows up in EXEC
  // alone, nil when aborted. The second transaction reads nothing, so it adds just WATCH and EXEC.
  const std::vector<std::pair<std::string, CommandResult>> expected = {
      {"GET", CommandResult::ok},   {"GET", CommandResult::nil}, {"HGET", CommandResult::error},
      {"WATCH", CommandResult::ok}, {"GET", CommandResult::ok},  {"EXEC", CommandResult::nil},
      {"WATCH", CommandResult::ok}, {"EXEC", CommandResult::ok},
  };
  EXPECT_EQ(heard, expected);
}

TEST_F(TxTest, QueuedCommandErrorsAreReported) {
  server_->run({"HSET", "h", "f", "v"});
  Client client(io_.get_executor(), config());
  struct Case {
    Command bad;
    const char* prefix;
  };
  const Case cases[] = {
      {Command{"LPUSH", "h", "x"}, "WRONGTYPE"},  // fails at EXEC: the SET before it still applies
      {Command{"SET", "k"}, "ERR wrong number"},  // refused when queued: EXEC runs nothing
  };
  for (const Case& c : cases) {
    // Nobody writes to k meanwhile, so the error can't come from the watch. In the first case EXEC
    // itself succeeds and the error sits among its replies; in the second, the error given at
    // queueing must be reported, not the EXECABORT that EXEC answers afterwards.
    Error e = run(client.watch("k", [&](Tx& tx) -> asio::awaitable<Error> {
      co_return co_await tx.exec(Command{"SET", "k2", "v"}, c.bad);
    }));
    EXPECT_EQ(e, errc::server_error);
    EXPECT_EQ(e.message().rfind(c.prefix, 0), 0u) << e.message();
  }
}

// A transaction that ends without EXEC must not leave its watch on a pooled connection:
// the next transaction there would fail because of a key it never watched.
TEST_F(TxTest, EveryWayOutEndsTheWatch) {
  Config c = config();
  c.pool_size = 1;  // the next transaction gets the same connection
  Client client(io_.get_executor(), c);
  struct Case {
    const char* how;
    std::function<asio::awaitable<Error>(Tx&)> body;
  };
  const Case cases[] = {
      {"error", [](Tx&) -> asio::awaitable<Error> { co_return Error(errc::nil); }},
      {"read then return",
       [](Tx& tx) -> asio::awaitable<Error> { co_return (co_await tx.get("a")).error(); }},
      {"exception",
       [](Tx&) -> asio::awaitable<Error> {
         // The co_return below makes this lambda a coroutine, so the exception is raised when
         // watch() runs the body and not when the body is called.
         throw std::runtime_error("body failed");
         co_return Error{};
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.how);
    bool threw = false;
    try {
      run(client.watch("a", k.body));
    } catch (const std::runtime_error&) {
      threw = true;
    }
    // The exception must pass through watch() to the caller, and the other two ways out must not
    // throw.
    EXPECT_EQ(threw, std::string(k.how) == "exception");
    server_->run({"SET", "a", k.how});  // would abort a transaction still watching "a"
    // Watches another key on the same connection. Nothing writes to b in between, so a failed EXEC
    // would mean that the watch on a is still in force.
    Error e = run(client.watch("b", [](Tx& tx) -> asio::awaitable<Error> {
      co_return co_await tx.exec(Command{"SET", "b", "1"});
    }));
    EXPECT_FALSE(e) << e.message();
  }
}

}  // namespace
}  // namespace platform::redis

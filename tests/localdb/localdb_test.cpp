// The shared store client's settings from the environment, its start-up check and its
// once-only creation.
#include "internal/localdb/localdb.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "platform/redis/sentinel.h"
#include "tests/support/redis_server.h"

namespace localdb {
namespace {

using testing_support::RedisServer;

// Env touches only these names. A variable left out would leak in from the environment of the test
// run, and a value given for it in a test would be silently ignored.
const char* const kVariables[] = {
    "REDIS_HOST",        "REDIS_SSL",           "REDIS_DATABASE",
    "REDIS_USER",        "REDIS_PASSWORD",      "REDIS_SENTINELS",
    "REDIS_MASTER_NAME", "REDIS_SENTINEL_USER", "REDIS_SENTINEL_PASSWORD"};

using Vars = std::map<std::string, std::optional<std::string>>;

// Sets exactly the given REDIS_* variables (nullopt: unset) for one scope.
class Env {
 public:
  // The environment belongs to the whole process, so an Env has to be in place before the code
  // that reads it runs and before a test starts threads.
  explicit Env(const Vars& values) {
    for (const char* name : kVariables) {
      auto it = values.find(name);
      // An empty string is set as an empty variable, not unset, so tests can tell the two states
      // apart.
      if (it != values.end() && it->second) {
        ::setenv(name, it->second->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // Clears the variables instead of restoring earlier values. When two Env objects overlap, the
  // end of the inner one also wipes what the outer one had set.
  ~Env() {
    for (const char* name : kVariables) ::unsetenv(name);
  }
};

TEST(ConfigFromEnv, ReadsTheVariables) {
  struct Case {
    Vars env;
    std::string address;
    bool tls;
    std::int64_t database;
  };
  // Empty variables count as unset. Only the exact text "yes" turns TLS on; other case, "true",
  // "1" or a trailing blank do not. The database may carry a sign and reach down to the lowest
  // 64-bit value, and no range is enforced here, so -1 passes.
  const Case cases[] = {
      {{}, "localhost:6379", false, 0},
      {{{"REDIS_HOST", ""}, {"REDIS_DATABASE", ""}, {"REDIS_SSL", ""}}, "localhost:6379", false, 0},
      {{{"REDIS_HOST", "10.1.2.3:7000"}}, "10.1.2.3:7000", false, 0},
      {{{"REDIS_HOST", " odd host "}}, " odd host ", false, 0},  // used unchanged
      {{{"REDIS_SSL", "yes"}}, "localhost:6379", true, 0},
      {{{"REDIS_SSL", "YES"}}, "localhost:6379", false, 0},
      {{{"REDIS_SSL", "true"}}, "localhost:6379", false, 0},
      {{{"REDIS_SSL", "1"}}, "localhost:6379", false, 0},
      {{{"REDIS_SSL", "yes "}}, "localhost:6379", false, 0},
      {{{"REDIS_DATABASE", "5"}}, "localhost:6379", false, 5},
      {{{"REDIS_DATABASE", "+7"}}, "localhost:6379", false, 7},
      {{{"REDIS_DATABASE", "-1"}}, "localhost:6379", false, -1},
      {{{"REDIS_DATABASE", "-9223372036854775808"}}, "localhost:6379", false, INT64_MIN},
  };
  for (const Case& c : cases) {
    Env env(c.env);
    auto config = config_from_env();
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->address, c.address);
    EXPECT_EQ(config->tls, c.tls) << c.address;
    EXPECT_EQ(config->database, c.database);
    // The retry settings the store contract fixes.
    EXPECT_EQ(config->max_retries, 10);
    EXPECT_EQ(config->min_backoff, std::chrono::milliseconds(100));
    EXPECT_EQ(config->max_backoff, std::chrono::seconds(5));
  }
  Env env(Vars{{"REDIS_USER", "alice"}, {"REDIS_PASSWORD", " p w "}});
  // The environment is read again on each call, so these calls see the Env above and not the last
  // case of the loop. The blanks in the password are part of it and stay.
  EXPECT_EQ(config_from_env()->user, "alice");
  EXPECT_EQ(config_from_env()->password, " p w ");
  // No sentinels: the address is the store.
  EXPECT_TRUE(config_from_env()->sentinels.addresses.empty());
  EXPECT_EQ(config_from_env()->locator, nullptr);
}

TEST(ConfigFromEnv, ReadsTheSentinelSettings) {
  // The list splits at its commas into four pieces. Blanks around each are trimmed and the two
  // empty pieces dropped, which leaves two addresses in their original order.
  Env env(Vars{{"REDIS_SENTINELS", " 10.0.0.1:26379,, [::1]:26380 ,"},
               {"REDIS_MASTER_NAME", "store"},
               {"REDIS_SENTINEL_USER", "watcher"},
               {"REDIS_SENTINEL_PASSWORD", "s3cret"},
               {"REDIS_PASSWORD", "primary-pw"},
               {"REDIS_DATABASE", "3"}});
  auto config = config_from_env();
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->sentinels.addresses,
            (std::vector<std::string>{"10.0.0.1:26379", "[::1]:26380"}));
  EXPECT_EQ(config->sentinels.master_name, "store");
  EXPECT_EQ(config->sentinels.user, "watcher");
  EXPECT_EQ(config->sentinels.password, "s3cret");
  // The primary's own login and database stay as they are.
  EXPECT_EQ(config->password, "primary-pw");
  EXPECT_EQ(config->database, 3);
  // One locator, shared by every copy of the settings (a client per thread).
  ASSERT_NE(config->locator, nullptr);
  platform::redis::Config copy = *config;
  EXPECT_EQ(copy.locator, config->locator);

  struct Case {
    Vars env;
    std::string error;
  };
  // An empty master name counts as a missing one. A list of nothing but blanks and commas is an
  // error, whereas an unset list simply means that no sentinels are used.
  const Case cases[] = {
      {{{"REDIS_SENTINELS", "10.0.0.1:26379"}},
       "REDIS_MASTER_NAME is required with REDIS_SENTINELS"},
      {{{"REDIS_SENTINELS", "10.0.0.1:26379"}, {"REDIS_MASTER_NAME", ""}},
       "REDIS_MASTER_NAME is required with REDIS_SENTINELS"},
      {{{"REDIS_SENTINELS", " , "}, {"REDIS_MASTER_NAME", "store"}},
       "invalid REDIS_SENTINELS value \" , \": no sentinel address"},
  };
  // The end of the first `bad` clears the outer Env's variables as well. That does no harm because
  // `config` was read before the loop.
  for (const Case& c : cases) {
    Env bad(c.env);
    auto failed = config_from_env();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.error);
  }
}

TEST(ConfigFromEnv, UnparsableDatabaseIsAnError) {
  struct Case {
    std::string value;
    std::string error;
  };
  // The number is not trimmed, unlike the sentinel addresses, so " 1" fails. 9223372036854775808
  // is one above the largest signed 64-bit value and gets the range message instead of the syntax
  // one. Values are quoted with escapes: a real quote and newline in the variable show up as \"
  // and \n in the message.
  const Case cases[] = {
      {"abc",
       R"(invalid REDIS_DATABASE value "abc": strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"1.5",
       R"(invalid REDIS_DATABASE value "1.5": strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {" 1",
       R"(invalid REDIS_DATABASE value " 1": strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"-", R"(invalid REDIS_DATABASE value "-": strconv.ParseInt: parsing "-": invalid syntax)"},
      {"9223372036854775808",
       R"(invalid REDIS_DATABASE value "9223372036854775808": strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"a\"b\n",
       R"(invalid REDIS_DATABASE value "a\"b\n": strconv.ParseInt: parsing "a\"b\n": invalid syntax)"},
  };
  for (const Case& c : cases) {
    Env env(Vars{{"REDIS_DATABASE", c.value}});
    auto config = config_from_env();
    ASSERT_TRUE(config.has_error()) << c.value;
    EXPECT_EQ(config.error().message(), c.error);
  }
}

TEST(InitLocalDB, ChecksTheStoreWithOnePing) {
  RedisServer server({"--requirepass", "secret"});
  // The server now demands a password, so without this login the INFO commands that the test sends
  // itself would be refused.
  server.set_auth({"secret"});
  boost::asio::io_context io;
  struct Case {
    std::optional<std::string> password, database;
    std::string error_prefix;  // empty: a client
  };
  // Only the start of each error is compared, since the rest is the server's or the parser's
  // wording. The bad database number fails while the settings are read, before a connection is
  // tried, so it adds no PING to the count.
  const Case cases[] = {
      {"secret", std::nullopt, ""},
      {"secret", "2", ""},
      {"wrong", std::nullopt, "failed to connect to Redis: WRONGPASS"},
      {"secret", "abc", "invalid REDIS_DATABASE value \"abc\""},
  };
  for (const Case& c : cases) {
    Env env(Vars{{"REDIS_HOST", server.address()},
                 {"REDIS_PASSWORD", c.password},
                 {"REDIS_DATABASE", c.database}});
    std::string pings_before = server.run({"INFO", "commandstats"});
    // io is not run in this test, so the check has to finish before initLocalDB returns, without
    // help from the caller's context.
    auto client = initLocalDB(io.get_executor());
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(client.has_value()) << client.error().message();
      EXPECT_EQ((*client)->config().database, c.database ? std::stoll(*c.database) : 0);
    } else {
      ASSERT_TRUE(client.has_error());
      // rfind with position 0 can match only at the start, which makes this a starts-with test.
      EXPECT_EQ(client.error().message().rfind(c.error_prefix, 0), 0u) << client.error().message();
    }
  }
  // Two good starts, one PING each; the wrong password never got to PING.
  EXPECT_NE(server.run({"INFO", "commandstats"}).find("cmdstat_ping:calls=2,"), std::string::npos);
}

TEST(InitLocalDB, DeadlineEndsTheCheck) {
  // Nothing listens: every attempt is refused and the pauses are long.
  Env env(Vars{{"REDIS_HOST", "127.0.0.1:1"}});
  boost::asio::io_context io;
  // The deadline has passed already when the call is made, so the check has to give up instead of
  // working through its retries, whose pauses run from 100 ms up to 5 s.
  auto client = initLocalDB(io.get_executor(), std::chrono::steady_clock::now());
  ASSERT_TRUE(client.has_error());
  EXPECT_EQ(client.error().message().rfind("failed to connect to Redis: ", 0), 0u);
}

// DB() creates its client once per process, so this test needs a process in which nothing has
// called it before: an earlier client would still have the address of an earlier server.
TEST(DB, CreatedOnceAndShared) {
  RedisServer server;
  Env env(Vars{{"REDIS_HOST", server.address()}});
  platform::redis::Client& first = DB();
  platform::redis::Client& second = DBWithContext(NoDeadline);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.config().address, server.address());
  // The one PING is the start-up check of the first call; the second call found the client ready
  // and sent none.
  EXPECT_NE(server.run({"INFO", "commandstats"}).find("cmdstat_ping:calls=1,"), std::string::npos);
  // The process client serves a thread that has none of its own: its connections live on
  // a context that the module runs itself.
  boost::asio::io_context io(1);
  // Stays empty until the ping completes, so the checks below can tell a ping that never finished
  // from one that finished without an error.
  std::optional<platform::Error> pinged;
  boost::asio::co_spawn(io, first.ping(),
                        [&](std::exception_ptr, platform::Error e) { pinged = e; });
  io.run();
  ASSERT_TRUE(pinged);
  EXPECT_FALSE(*pinged) << pinged->message();
}

TEST(DB, BindThreadGivesTheThreadAClientOfItsOwn) {
  RedisServer server;
  Env env(Vars{{"REDIS_HOST", server.address()}});
  // The shared client is created first, which spends the start-up PING here and leaves bind_thread
  // with no check to make.
  platform::redis::Client& process = DB();
  boost::asio::io_context io(1);
  platform::redis::Client* bound = nullptr;
  platform::redis::Client* again = nullptr;
  std::optional<platform::Error> pinged;
  std::thread worker([&] {
    // Binding has to come before this thread's DB() calls, which would otherwise return the shared
    // client.
    bind_thread(io.get_executor(), 2);
    bound = &DB();
    again = &DBWithContext(NoDeadline);
    boost::asio::co_spawn(io, bound->ping(),
                          [&](std::exception_ptr, platform::Error e) { pinged = e; });
    io.run();  // the client's connection lives on this thread's context
  });
  // The worker writes bound, again and pinged without a lock; joining it is what makes reading
  // them here well defined.
  worker.join();
  EXPECT_NE(bound, &process);
  EXPECT_EQ(bound, again);
  EXPECT_EQ(&DB(), &process) << "other threads keep the shared client";
  // The client is read after its thread has ended, so a bound client has to outlive the thread
  // that bound it.
  EXPECT_EQ(bound->config().address, server.address());
  EXPECT_EQ(bound->config().pool_size, 10u) << "ten per serving thread, however many";
  ASSERT_TRUE(pinged);
  EXPECT_FALSE(*pinged) << pinged->message();
  // The start-up check and the bound client's own PING; no second check.
  EXPECT_NE(server.run({"INFO", "commandstats"}).find("cmdstat_ping:calls=2,"), std::string::npos);
}

TEST(DB, BindThreadFirstChecksTheStoreOnce) {
  RedisServer server;
  Env env(Vars{{"REDIS_HOST", server.address()}});
  boost::asio::io_context io(1);
  // Here the test's own thread is bound, with no DB() call before it. Binding and the DB() call
  // after it together send a single PING, so the check is neither skipped nor repeated when
  // binding comes first.
  bind_thread(io.get_executor(), 1);
  EXPECT_EQ(DB().config().address, server.address());
  EXPECT_NE(server.run({"INFO", "commandstats"}).find("cmdstat_ping:calls=1,"), std::string::npos);
}

}  // namespace
}  // namespace localdb

// Finding the primary through sentinels that a test scripts: a sentinel that names a
// replica is passed over for the next one, dead sentinels are skipped, a master that no
// sentinel knows is its own error, and a primary that turns replica under the client
// (READONLY) sends the command on to the one the sentinels name next. Following the
// announcements: a quiet subscription stays while its sentinel answers PING, and moves to
// the next sentinel when it does not.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redis/client.h"
#include "platform/redis/sentinel.h"
#include "tests/platform/redis/fake_server.h"
#include "tests/platform/redis/io.h"
#include "tests/support/ports.h"
#include "tests/support/redis_server.h"

namespace platform::redis {
namespace {

namespace asio = boost::asio;
using testing_support::FakeRedis;
using testing_support::RedisServer;
using testing_support::run_coro;

constexpr const char* kName = "store";

// A sentinel's answer to get-master-addr-by-name.
std::string names(const RedisServer& server) {
  return "*2\r\n" + FakeRedis::bulk("127.0.0.1") + FakeRedis::bulk(std::to_string(server.port()));
}
const std::string kUnknown = "*-1\r\n";

Config sentinel_config(const std::vector<std::string>& sentinels) {
  Config c;
  c.sentinels.addresses = sentinels;
  c.sentinels.master_name = kName;
  c.max_retries = 0;
  c.min_backoff = std::chrono::milliseconds(1);
  c.max_backoff = std::chrono::milliseconds(1);
  return c;
}

class SentinelLocator : public ::testing::Test {
 protected:
  SentinelLocator()
      : replica_({"--replicaof", "127.0.0.1", std::to_string(primary_.port())}),
        dead_("127.0.0.1:" + std::to_string(testing_support::free_port())) {}

  RedisServer primary_;
  RedisServer replica_;
  std::string dead_;  // nothing listens there
};

TEST_F(SentinelLocator, ConfirmsThePrimaryWithRoleAndNamesWhatItAsked) {
  struct Case {
    const char* what;
    std::vector<std::string> answers;  // per sentinel; "" for a dead one
    bool found;                        // the primary; else the error below
    error_code code;
    std::vector<std::string> in_message;
  };
  const std::string primary = names(primary_), replica = names(replica_);
  const Case cases[] = {
      {"first names a replica", {replica, primary}, true, {}, {}},
      {"first is dead", {"", primary}, true, {}, {}},
      {"first does not know the master", {kUnknown, primary}, true, {}, {}},
      {"only replicas named",
       {replica, replica},
       false,
       make_error_code(boost::system::errc::resource_unavailable_try_again),
       {"no primary for master name \"store\" from sentinels ", "not the primary (ROLE slave)"}},
      {"no sentinel knows the master",
       {kUnknown, kUnknown},
       false,
       errc::unknown_master,
       {"unknown master"}},
      {"all dead",
       {"", ""},
       false,
       asio::error::connection_refused,
       {"connect: Connection refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    std::vector<std::unique_ptr<FakeRedis>> fakes;
    std::vector<std::string> addresses;
    for (const std::string& answer : c.answers) {
      if (answer.empty()) {
        addresses.push_back(dead_);
        continue;
      }
      fakes.push_back(std::make_unique<FakeRedis>(
          io, std::vector<FakeRedis::Script>{FakeRedis::always(answer)}));
      addresses.push_back(fakes.back()->address());
    }
    Config config = sentinel_config(addresses);
    Locator locator(config);
    asio::ssl::context tls(asio::ssl::context::tls_client);
    auto conn = run_coro(io, locator.connect(io.get_executor(), config, tls));
    if (c.found) {
      ASSERT_TRUE(conn) << conn.error().message();
      EXPECT_EQ(locator.primary(), primary_.address());
      continue;
    }
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().code(), c.code) << conn.error().message();
    EXPECT_EQ(locator.primary(), "");
    for (const std::string& part : c.in_message) {
      EXPECT_NE(conn.error().message().find(part), std::string::npos) << conn.error().message();
    }
    for (const std::string& a : addresses) {
      EXPECT_NE(conn.error().message().find(a), std::string::npos) << conn.error().message();
    }
  }
}

// The primary becomes a replica of the other server without dropping its clients (as
// REPLICAOF does): the next write is refused with READONLY, and the client asks the
// sentinels again and writes to the new primary, all within one command.
TEST_F(SentinelLocator, ReadOnlyReplySendsTheCommandToTheNewPrimary) {
  asio::io_context io;
  // The first question is answered with the first primary, every later one with the other.
  FakeRedis sentinel(io, {FakeRedis::always(names(primary_)), FakeRedis::always(names(replica_))});
  Config config = sentinel_config({sentinel.address()});
  config.max_retries = 3;
  Client client(io.get_executor(), config);
  ASSERT_FALSE(run_coro(io, client.set("k", "before")));
  EXPECT_EQ(primary_.run({"GET", "k"}), "before");

  replica_.run({"REPLICAOF", "NO", "ONE"});
  primary_.run({"REPLICAOF", "127.0.0.1", std::to_string(replica_.port())});
  Error e = run_coro(io, client.set("k", "after"));
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(replica_.run({"GET", "k"}), "after");
  EXPECT_EQ(client.config().locator->primary(), replica_.address());
  EXPECT_EQ(sentinel.connections(), 2);
}

// Without sentinels a READONLY reply is an error like any other, not retried.
TEST_F(SentinelLocator, ReadOnlyWithoutSentinelsIsTheServersError) {
  asio::io_context io;
  Config config;
  config.address = replica_.address();
  config.max_retries = 3;
  config.min_backoff = std::chrono::milliseconds(1);
  Client client(io.get_executor(), config);
  Error e = run_coro(io, client.set("k", "v"));
  EXPECT_EQ(e, errc::server_error);
  EXPECT_EQ(e.message().rfind("READONLY ", 0), 0u) << e.message();
}

// A sentinel as seen by a subscriber: confirms SUBSCRIBE (announcing a move of the
// primary right after, when `move` is given) and counts each PING in `pings`, answering it
// as a subscribed connection does when `answers`, or never.
FakeRedis::Script subscriber(bool answers, int* pings, std::string move = "") {
  return FakeRedis::answering([=](const std::vector<std::string>& c) {
    std::string reply;
    if (c[0] == "SUBSCRIBE") {
      reply = "*3\r\n" + FakeRedis::bulk("subscribe") + FakeRedis::bulk(c[1]) + ":1\r\n";
      if (!move.empty()) {
        reply +=
            "*3\r\n" + FakeRedis::bulk("message") + FakeRedis::bulk(c[1]) + FakeRedis::bulk(move);
      }
    } else if (c[0] == "PING") {
      ++*pings;
      if (answers) reply = "*2\r\n" + FakeRedis::bulk("pong") + FakeRedis::bulk("");
    }
    return reply;
  });
}

// Quiet subscriptions are checked with PING every 20 ms here, and given `answer_within`
// to answer (generous where a late answer would fail the test on a loaded machine).
Config quick_pings(const std::vector<std::string>& sentinels,
                   std::chrono::milliseconds answer_within) {
  Config c = sentinel_config(sentinels);
  c.sentinels.ping_interval = std::chrono::milliseconds(20);
  c.read_timeout = answer_within;
  return c;
}

// Announcements come seldom; a sentinel that answers its PINGs keeps the one subscription.
TEST(SentinelFollow, QuietSubscriptionStaysWhileTheSentinelAnswersPing) {
  std::unique_ptr<Locator> locator;  // outlives the context, which ends its subscription
  asio::io_context io;
  int pings = 0;
  FakeRedis sentinel(io, {subscriber(true, &pings)});
  locator = std::make_unique<Locator>(quick_pings({sentinel.address()}, std::chrono::seconds(5)));
  locator->follow(io.get_executor());
  ASSERT_TRUE(testing_support::run_until(io, [&] { return pings >= 5; }));
  EXPECT_EQ(sentinel.connections(), 1);
}

// A sentinel whose host vanished or that stalls closes nothing: one that leaves a PING
// unanswered is left, and the next sentinel's announcement is heard.
TEST(SentinelFollow, SentinelThatLeavesPingUnansweredIsLeftForTheNext) {
  std::unique_ptr<Locator> locator;
  asio::io_context io;
  int silent_pings = 0, live_pings = 0;
  FakeRedis silent(io, {subscriber(false, &silent_pings)});
  FakeRedis live(io, {subscriber(true, &live_pings, "store 127.0.0.1 1 127.0.0.1 4242")});
  locator = std::make_unique<Locator>(
      quick_pings({silent.address(), live.address()}, std::chrono::milliseconds(50)));
  std::string moved;
  locator->on_move([&](std::string_view address) { moved = address; });
  locator->follow(io.get_executor());
  ASSERT_TRUE(testing_support::run_until(io, [&] { return !moved.empty(); }));
  EXPECT_EQ(moved, "127.0.0.1:4242");
  EXPECT_EQ(locator->primary(), "127.0.0.1:4242");
  EXPECT_EQ(silent_pings, 1);
}

}  // namespace
}  // namespace platform::redis

// The tracker against a real redis-server: what a message on the tracking connection says,
// every way a key under the prefixes changes being told (and a key outside them not), a
// connection lost to a dead, stalled or refusing server told as lost and made again, a
// quiet connection kept, a move of the primary followed, and nothing told once the
// tracker's context is gone.
#include "platform/redis/tracking.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/redis/errc.h"
#include "platform/redis/sentinel.h"
#include "tests/platform/redis/fake_server.h"
#include "tests/platform/redis/io.h"
#include "tests/support/redis_server.h"

namespace platform::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::FakeRedis;
using testing_support::RedisServer;
using testing_support::run_until;

constexpr const char* kPrefix = "p:";
constexpr const char* kChannel = "__redis__:invalidate";

Reply bulk(std::string s) { return {Reply::Type::bulk, std::move(s), 0, {}}; }
Reply array(std::vector<Reply> elements) {
  return {Reply::Type::array, "", 0, std::move(elements)};
}
Reply nil() { return {}; }
Reply integer(std::int64_t n) { return {Reply::Type::integer, "", n, {}}; }

// An invalidation as the tests compare them: "*" for everything, else the keys.
std::string describe(const Invalidation& told) {
  if (told.all) return "*";
  std::string out;
  for (const std::string& key : told.keys) out += (out.empty() ? "" : ",") + key;
  return out;
}

TEST(TrackingMessage, SaysWhichKeysChangedOrThatAllMayHave) {
  struct Case {
    const char* what;
    Reply message;
    std::optional<std::string> told;  // describe()d; nullopt: nothing to tell
  };
  const Case cases[] = {
      {"keys", array({bulk("message"), bulk(kChannel), array({bulk("p:a"), bulk("p:b")})}),
       "p:a,p:b"},
      {"a flush", array({bulk("message"), bulk(kChannel), nil()}), "*"},
      {"the keys as a string", array({bulk("message"), bulk(kChannel), bulk("p:a")}), "*"},
      {"a key not a string",
       array({bulk("message"), bulk(kChannel), array({bulk("p:a"), integer(1)})}), "*"},
      {"on the channel without the keys", array({bulk("message"), bulk(kChannel)}), "*"},
      {"on the channel with more than the keys",
       array({bulk("message"), bulk(kChannel), array({bulk("p:a")}), bulk("x")}), "*"},
      {"the subscription's confirmation", array({bulk("subscribe"), bulk(kChannel), integer(1)}),
       std::nullopt},
      {"a PING's answer", array({bulk("pong"), bulk("")}), std::nullopt},
      {"another channel", array({bulk("message"), bulk("news"), array({bulk("p:a")})}),
       std::nullopt},
      {"not an array", {Reply::Type::simple, "OK", 0, {}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Invalidation> told = Tracker::invalidation(c.message);
    ASSERT_EQ(told.has_value(), c.told.has_value());
    if (told) {
      EXPECT_EQ(describe(*told), *c.told);
    }
  }
}

// A tracker of kPrefix on its own redis-server, with what it tells recorded.
class TrackingTest : public ::testing::Test {
 protected:
  explicit TrackingTest(std::vector<std::string> server_config = {})
      : server_(std::move(server_config)) {}

  Config config() const {
    Config c;
    c.address = server_.address();
    c.min_backoff = 10ms;
    c.max_backoff = 50ms;
    return c;
  }

  std::shared_ptr<Tracker> start(const Config& config, TrackingOptions options = {}) {
    return start_on(io_, config, std::move(options));
  }
  std::shared_ptr<Tracker> start_on(asio::io_context& io, const Config& config,
                                    TrackingOptions options = {}) {
    if (options.prefixes.empty()) options.prefixes = {kPrefix};
    TrackingEvents events{
        [this] { ++established_; },
        [this](const Error& why) { lost_.push_back(why); },
        [this](const Invalidation& told) { told_.push_back(describe(told)); },
    };
    return Tracker::start(io.get_executor(), config, std::move(options), std::move(events));
  }

  bool until(const std::function<bool()>& reached, std::chrono::seconds limit = 20s) {
    return run_until(io_, reached, limit);
  }
  // Writes a key of its own and waits until its change is told: everything the server
  // told before has been handled then. What was told before it, in order.
  std::vector<std::string> told_until_marker() { return told_until_marker(server_); }
  std::vector<std::string> told_until_marker(const RedisServer& server) {
    server.run({"SET", "p:marker", "1"});
    EXPECT_TRUE(until([&] { return !told_.empty() && told_.back() == "p:marker"; }));
    std::vector<std::string> before(told_.begin(), told_.end() - (told_.empty() ? 0 : 1));
    told_.clear();
    return before;
  }

  RedisServer server_;
  int established_ = 0;
  std::vector<Error> lost_;
  std::vector<std::string> told_;
  asio::io_context io_;  // last: its coroutines use the above until they end with it
};

// The calls of one command the server has run ("ping", "client|id"), from INFO.
int calls(const RedisServer& server, const std::string& command) {
  const std::string stats = server.run({"INFO", "commandstats"});
  const std::string field = "cmdstat_" + command + ":calls=";
  const std::size_t at = stats.find(field);
  return at == std::string::npos ? 0 : std::stoi(stats.substr(at + field.size()));
}

TEST_F(TrackingTest, EveryChangeUnderThePrefixIsTold) {
  std::shared_ptr<Tracker> tracker = start(config());
  ASSERT_TRUE(until([&] { return established_ == 1; }));
  using Commands = std::vector<std::vector<std::string>>;
  struct Case {
    const char* what;
    Commands before;  // set-up, whose changes are not looked at
    Commands change;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"HSET", {}, {{"HSET", "p:h", "f", "v"}}, {"p:h"}},
      {"HDEL", {{"HSET", "p:h", "f", "v", "g", "w"}}, {{"HDEL", "p:h", "f"}}, {"p:h"}},
      {"DEL", {{"SET", "p:k", "v"}}, {{"DEL", "p:k"}}, {"p:k"}},
      // Told of the SET, then of the expiry when the server's own sweep finds it.
      {"an expiry running out", {}, {{"SET", "p:e", "v", "PX", "50"}}, {"p:e", "p:e"}},
      {"FLUSHALL", {{"SET", "p:k", "v"}}, {{"FLUSHALL"}}, {"*"}},
      {"FLUSHDB", {{"SET", "p:k", "v"}}, {{"FLUSHDB"}}, {"*"}},
      {"a write in another database",
       {},
       {{"EVAL", "redis.call('SELECT', 1) return redis.call('HSET', KEYS[1], 'f', 'v')", "1",
         "p:db1"}},
       {"p:db1"}},
      {"keys outside the prefix", {}, {{"SET", "q:k", "v"}, {"HSET", "P:h", "f", "v"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& command : c.before) server_.run(command);
    told_until_marker();
    for (const auto& command : c.change) server_.run(command);
    EXPECT_TRUE(until([&] { return told_.size() >= c.told.size(); }));
    EXPECT_EQ(told_until_marker(), c.told);
  }
  EXPECT_EQ(established_, 1);
  EXPECT_TRUE(lost_.empty());
}

// Killed, the server is noticed at once; while it is away every attempt fails, told once;
// back on its port, it is followed again.
TEST_F(TrackingTest, AServerThatDiesIsLostAndFollowedAgainWhenItIsBack) {
  std::shared_ptr<Tracker> tracker = start(config());
  ASSERT_TRUE(until([&] { return established_ == 1; }));
  server_.stop();
  ASSERT_TRUE(until([&] { return lost_.size() == 1; }));
  io_.run_for(300ms);  // a few attempts fail meanwhile
  server_.start();
  ASSERT_TRUE(until([&] { return established_ == 2; }));
  EXPECT_EQ(lost_.size(), 1u);
  server_.run({"HSET", "p:h", "f", "v"});
  EXPECT_EQ(told_until_marker(), std::vector<std::string>{"p:h"});
}

// A stalled server (as a host that vanished) closes nothing: the PING it leaves unanswered
// gives the connection up. Attempts fail while it stays stalled; once it runs again, the
// tracker follows it again.
TEST_F(TrackingTest, AStalledServerIsNoticedByItsUnansweredPing) {
  Config c = config();
  c.read_timeout = 200ms;
  std::shared_ptr<Tracker> tracker = start(c, {.ping_interval = 50ms});
  ASSERT_TRUE(until([&] { return established_ == 1; }));
  const std::string info = server_.run({"INFO", "server"});
  const pid_t pid = std::stoi(info.substr(info.find("process_id:") + 11));
  struct Stall {
    pid_t pid;
    explicit Stall(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
    void end() {
      if (pid > 0) ::kill(std::exchange(pid, 0), SIGCONT);
    }
    ~Stall() { end(); }
  } stall(pid);
  ASSERT_TRUE(until([&] { return lost_.size() == 1; }));
  EXPECT_EQ(lost_[0], asio::error::timed_out);
  EXPECT_EQ(lost_[0].message(), "no answer to PING within 200 ms");
  io_.run_for(500ms);  // attempts time out meanwhile
  EXPECT_EQ(established_, 1);
  stall.end();
  ASSERT_TRUE(until([&] { return established_ == 2; }));
  EXPECT_EQ(lost_.size(), 1u);
}

// Nothing changes for many read time-outs: the connection's wait for a message is not
// bounded by it, and the answered PINGs keep the one connection.
TEST_F(TrackingTest, AQuietConnectionOutlivesManyReadTimeOuts) {
  Config c = config();
  c.read_timeout = 100ms;
  std::shared_ptr<Tracker> tracker = start(c, {.ping_interval = 200ms});
  ASSERT_TRUE(until([&] { return established_ == 1; }));
  // Each PING comes after 200 ms of quiet: 5 of them span 10 read time-outs.
  ASSERT_TRUE(until([&] { return calls(server_, "ping") >= 5 || !lost_.empty(); }));
  EXPECT_EQ(established_, 1);
  EXPECT_TRUE(lost_.empty()) << lost_[0].message();
  EXPECT_EQ(calls(server_, "client|id"), 1);
  server_.run({"HSET", "p:h", "f", "v"});
  EXPECT_EQ(told_until_marker(), std::vector<std::string>{"p:h"});
}

// A user who may not turn tracking on: the server's refusal is the loss, told once while
// every attempt is refused; once allowed, the next attempt follows.
class TrackingRefusedTest : public TrackingTest {
 protected:
  TrackingRefusedTest()
      : TrackingTest(
            {"--user", "tracker", "on", ">secret", "~*", "&*", "+@all", "-client", "+client|id"}) {}
};

TEST_F(TrackingRefusedTest, TheServersRefusalIsTheLossAndItIsAskedAgain) {
  Config c = config();
  c.user = "tracker";
  c.password = "secret";
  std::shared_ptr<Tracker> tracker = start(c);
  // Refusals the server logged: one per attempt.
  auto refused = [&] {
    std::int64_t n = 0;
    for (const auto& entry : server_.command({"ACL", "LOG"}).elements) {
      for (std::size_t i = 0; i + 1 < entry.elements.size(); i += 2) {
        if (entry.elements[i].str == "count") n += entry.elements[i + 1].integer;
      }
    }
    return n;
  };
  ASSERT_TRUE(until([&] { return refused() >= 3 || established_ > 0; }));
  ASSERT_EQ(lost_.size(), 1u);
  EXPECT_EQ(lost_[0], errc::server_error);
  EXPECT_NE(lost_[0].message().find("NOPERM"), std::string::npos) << lost_[0].message();
  EXPECT_NE(lost_[0].message().find("client|tracking"), std::string::npos) << lost_[0].message();
  EXPECT_EQ(established_, 0);
  server_.run({"ACL", "SETUSER", "tracker", "+client|tracking"});
  ASSERT_TRUE(until([&] { return established_ == 1; }));
  EXPECT_EQ(lost_.size(), 1u);
  server_.run({"HSET", "p:h", "f", "v"});
  EXPECT_EQ(told_until_marker(), std::vector<std::string>{"p:h"});
}

// Once its context is stopped and destroyed, whatever the tracker was doing (listening, or
// waiting out the pause after a failure), it tells nothing more and is freed with it.
TEST_F(TrackingTest, NothingIsToldOnceTheContextIsGone) {
  for (bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "listening" : "pausing after a failure");
    established_ = 0;
    lost_.clear();
    std::weak_ptr<Tracker> weak;
    {
      asio::io_context io;
      weak = start_on(io, config());
      ASSERT_TRUE(run_until(io, [&] { return established_ == 1; }));
      if (!listening) {
        server_.stop();
        ASSERT_TRUE(run_until(io, [&] { return lost_.size() == 1; }));
      }
      io.stop();
      if (listening) server_.run({"HSET", "p:h", "f", "v"});
      io.run();
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(established_, 1);
    EXPECT_EQ(lost_.size(), listening ? 0u : 1u);
    EXPECT_TRUE(told_.empty());
    if (!listening) server_.start();
  }
}

// A sentinel of the master "store", as far as the locator asks: it names `*primary`, and
// announces a move to `*move_to` (once) on its subscription's next PING when that is set.
FakeRedis::Script sentinel(const RedisServer** primary, const RedisServer** move_to) {
  return FakeRedis::answering([=](const std::vector<std::string>& c) -> std::string {
    auto names = [](const RedisServer& s) {
      return "*2\r\n" + FakeRedis::bulk("127.0.0.1") + FakeRedis::bulk(std::to_string(s.port()));
    };
    if (c[0] == "SENTINEL") return names(**primary);
    if (c[0] == "SUBSCRIBE") {
      return "*3\r\n" + FakeRedis::bulk("subscribe") + FakeRedis::bulk(c[1]) + ":1\r\n";
    }
    if (c[0] != "PING") return "";
    std::string reply = "*2\r\n" + FakeRedis::bulk("pong") + FakeRedis::bulk("");
    if (*move_to) {
      const std::string move = "store 127.0.0.1 " + std::to_string((*primary)->port()) +
                               " 127.0.0.1 " + std::to_string((*move_to)->port());
      reply += "*3\r\n" + FakeRedis::bulk("message") + FakeRedis::bulk("+switch-master") +
               FakeRedis::bulk(move);
      *primary = std::exchange(*move_to, nullptr);
    }
    return reply;
  });
}

Config through_sentinels(const std::vector<std::string>& sentinels) {
  Config c;
  c.sentinels.addresses = sentinels;
  c.sentinels.master_name = "store";
  c.sentinels.ping_interval = 20ms;
  c.min_backoff = 10ms;
  c.max_backoff = 50ms;
  c.locator = std::make_shared<Locator>(c);
  return c;
}

// The primary moves while the connection to the old one is still up (and would go on
// telling of changes there): it is given up, and the new primary followed.
TEST_F(TrackingTest, AMoveOfThePrimaryGivesUpTheOldOneForTheNew) {
  RedisServer next;
  const RedisServer* primary = &server_;
  const RedisServer* move_to = nullptr;
  FakeRedis sentinels(io_, {sentinel(&primary, &move_to)});
  Config c = through_sentinels({sentinels.address()});
  c.locator->follow(io_.get_executor());
  std::shared_ptr<Tracker> tracker = start(c);
  ASSERT_TRUE(until([&] { return established_ == 1; }));
  // The first primary the locator learns moves its epoch too: that costs no loss.
  EXPECT_TRUE(lost_.empty()) << lost_[0].message();
  server_.run({"HSET", "p:h", "f", "v"});
  EXPECT_EQ(told_until_marker(), std::vector<std::string>{"p:h"});

  move_to = &next;
  ASSERT_TRUE(until([&] { return established_ == 2; }));
  ASSERT_EQ(lost_.size(), 1u);
  EXPECT_EQ(lost_[0].message(), "the primary changed");
  server_.run({"HSET", "p:old", "f", "v"});  // not told: the old primary is not followed
  next.run({"HSET", "p:new", "f", "v"});
  EXPECT_EQ(told_until_marker(next), std::vector<std::string>{"p:new"});
}

// The locator is shared, and outlives the context of a tracker that listened to it: a
// later move of the primary must not reach into that context (AddressSanitizer sees it).
TEST_F(TrackingTest, ALocatorThatOutlivesTheTrackersContextTellsItNothing) {
  RedisServer next;
  const RedisServer* first_primary = &server_;
  const RedisServer* no_move = nullptr;
  const RedisServer* later_primary = &server_;
  const RedisServer* later_move = &next;
  Config c;                // its locator outlives both contexts
  asio::io_context later;  // where the locator goes on after the tracker's context is gone
  FakeRedis later_sentinel(later, {sentinel(&later_primary, &later_move)});
  {
    asio::io_context io;
    FakeRedis first_sentinel(io, {sentinel(&first_primary, &no_move)});
    c = through_sentinels({first_sentinel.address(), later_sentinel.address()});
    start_on(io, c);
    ASSERT_TRUE(run_until(io, [&] { return established_ == 1; }));
  }
  c.locator->follow(later.get_executor());  // the first sentinel is gone; the second moves
  ASSERT_TRUE(run_until(later, [&] { return c.locator->primary() == next.address(); }));
  EXPECT_TRUE(lost_.empty());
  EXPECT_EQ(established_, 1);
}

}  // namespace
}  // namespace platform::redis

// The upstream address check against a store: which lookups it makes and in what order for
// short lists, how few round trips a long list costs with each text asked once, that a long
// list still names its first failing address, and that failed or cancelled lookups say no.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/zenfa/upstream_address.h"
#include "platform/http/context.h"
#include "platform/redis/client.h"
#include "tests/platform/redis/fake_server.h"
#include "tests/platform/redis/io.h"
#include "tests/support/redis_server.h"

namespace {

namespace asio = boost::asio;
using testing_support::FakeRedis;
using List = std::vector<std::string>;
using Asked = std::vector<std::pair<std::string, std::string>>;  // set key, member

const std::string kV4(zenfa::kClusterIPv4Key);
const std::string kV6(zenfa::kClusterIPv6Key);
const std::string kLoopback = " cannot be a loopback address";
const std::string kCluster = " cannot be a quillstead address";
const std::string kReserved = " cannot be a reserved or malformed address";

zenfa::HostsFile fixture_hosts() {
  return zenfa::HostsFile::load(ZENFA_SOURCE_DIR "/tests/zenfa/validation/testdata/hosts");
}

// The refusal's text, "" when the addresses pass.
std::string check(asio::io_context& io, platform::http::Context& ctx, const List& addresses,
                  platform::redis::Client& store, const zenfa::HostsFile& hosts) {
  const std::optional<List> list = addresses;
  platform::Error e =
      testing_support::run_coro(io, zenfa::validate_upstream_addresses(ctx, list, store, hosts));
  return e ? e.message() : "";
}

// A store that answers SISMEMBER from `members` (or fails every command, or answers none),
// noting each lookup and how many commands each read from the client held.
struct ObservedStore {
  enum class Mode { members, failing, silent };
  std::set<std::pair<std::string, std::string>> members;
  Mode mode = Mode::members;
  Asked asked;
  std::vector<std::size_t> reads;

  FakeRedis::Script script() {
    return [this](FakeRedis::Socket& s) -> asio::awaitable<void> {
      // As redis-server does: a reply to part of a batch must not wait for an ACK.
      boost::system::error_code ignored;
      s.set_option(asio::ip::tcp::no_delay(true), ignored);
      std::string buffer;
      for (;;) {
        std::string more = co_await FakeRedis::read_request(s);
        if (more.empty()) co_return;
        buffer += more;
        auto commands = FakeRedis::take_commands(buffer);
        if (commands.empty()) continue;
        reads.push_back(commands.size());
        std::string replies;
        for (const auto& c : commands) {
          if (c.size() != 3 || c[0] != "SISMEMBER") {
            replies += "-ERR unexpected\r\n";
            continue;
          }
          asked.emplace_back(c[1], c[2]);
          replies += mode == Mode::failing         ? "-ERR failing\r\n"
                     : members.count({c[1], c[2]}) ? ":1\r\n"
                                                   : ":0\r\n";
        }
        if (mode != Mode::silent) co_await FakeRedis::send(s, std::move(replies));
      }
    };
  }
};

// 100,000 different plain addresses, none local, reserved or in the cluster sets: IPv4 with
// and without a port, bracketed IPv6, names.
List plain_addresses(std::size_t n = 100'000) {
  List list;
  list.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0:
        list.push_back(fmt::format("10.{}.{}.{}", 100 + i / 65536, i / 256 % 256, i % 256));
        break;
      case 1:
        list.push_back(fmt::format("10.{}.{}.{}:8080", 100 + i / 65536, i / 256 % 256, i % 256));
        break;
      case 2:
        list.push_back(fmt::format("[2001:db8:1::{:x}:{:x}]:443", 1 + (i >> 16), i & 0xffff));
        break;
      default:
        list.push_back(fmt::format("origin-{}.example.com", i));
    }
  }
  return list;
}

class UpstreamCheckTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  platform::http::Context ctx_;
  const zenfa::HostsFile hosts_ = fixture_hosts();
};

// Short lists cost what they always did: one lookup at a time, the IPv6 set asked only when
// the IPv4 set said no, nothing for an address refused without a lookup, nothing after the
// first failing address.
TEST_F(UpstreamCheckTest, ShortListsAskOneLookupAtATime) {
  struct Case {
    List addresses;
    std::string refusal;  // "" when the list passes
    Asked asked;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.5"}, "", {{kV4, "10.0.0.5"}, {kV6, "10.0.0.5"}}},
      {{"10.0.0.5:8080", "[2001:db8::1]:443", "origin.example.com:8443", "2001:db8::6:1", ""},
       "",
       {{kV4, "10.0.0.5"},
        {kV6, "10.0.0.5"},
        {kV4, "2001:db8::1"},
        {kV6, "2001:db8::1"},
        {kV4, "origin.example.com"},
        {kV6, "origin.example.com"},
        {kV4, "2001:db8::6:1"},
        {kV6, "2001:db8::6:1"},
        {kV6, "2001:db8::6"},
        {kV4, ""},
        {kV6, ""}}},
      // Each address on its own, as always, repeated ones too.
      {{"10.0.0.5", "10.0.0.5"},
       "",
       {{kV4, "10.0.0.5"}, {kV6, "10.0.0.5"}, {kV4, "10.0.0.5"}, {kV6, "10.0.0.5"}}},
      {{"10.0.0.1", "127.0.0.1", "10.0.0.2"},
       "upstream IP 127.0.0.1" + kLoopback,
       {{kV4, "10.0.0.1"}, {kV6, "10.0.0.1"}}},
      {{"10.0.0.1", "10.9.9.9:80", "10.0.0.2"},
       "upstream IP 10.9.9.9:80" + kCluster,
       {{kV4, "10.0.0.1"}, {kV6, "10.0.0.1"}, {kV4, "10.9.9.9"}}},
      {{"[2001:db8::5]:443"},
       "upstream IP [2001:db8::5]:443" + kCluster,
       {{kV4, "2001:db8::5"}, {kV6, "2001:db8::5"}}},
      {{"010.9.9.9"},
       "upstream IP 010.9.9.9" + kCluster,
       {{kV4, "010.9.9.9"}, {kV4, "8.9.9.9"}, {kV4, "10.9.9.9"}}},
      {{"frontend-1.internal:443"},
       "upstream IP frontend-1.internal:443" + kCluster,
       {{kV4, "frontend-1.internal"}, {kV4, "10.9.9.9"}}},
      {{"10.0.0.1", "10.1.2.3/32", "10.0.0.2"},
       "upstream IP 10.1.2.3/32" + kReserved,
       {{kV4, "10.0.0.1"}, {kV6, "10.0.0.1"}}},
      {{"169.254.169.254"}, "upstream IP 169.254.169.254" + kReserved, {}},
      {{"a@127.0.0.1"}, "upstream IP a@127.0.0.1" + kLoopback, {}},
      {{"gateway-host"}, "upstream IP gateway-host" + kLoopback, {}},
      // The longest list looked up one by one.
      {{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7",
        "10.9.9.9"},
       "upstream IP 10.9.9.9" + kCluster,
       {{kV4, "10.0.0.1"},
        {kV6, "10.0.0.1"},
        {kV4, "10.0.0.2"},
        {kV6, "10.0.0.2"},
        {kV4, "10.0.0.3"},
        {kV6, "10.0.0.3"},
        {kV4, "10.0.0.4"},
        {kV6, "10.0.0.4"},
        {kV4, "10.0.0.5"},
        {kV6, "10.0.0.5"},
        {kV4, "10.0.0.6"},
        {kV6, "10.0.0.6"},
        {kV4, "10.0.0.7"},
        {kV6, "10.0.0.7"},
        {kV4, "10.9.9.9"}}},
  };
  ASSERT_EQ(cases.back().addresses.size(), zenfa::kSequentialAddresses);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addresses.front());
    ObservedStore observed;
    observed.members = {{kV4, "10.9.9.9"}, {kV6, "2001:db8::5"}};
    FakeRedis server(io_, {observed.script()});
    platform::redis::Client store(io_.get_executor(), testing_support::config_for(server));
    EXPECT_EQ(check(io_, ctx_, c.addresses, store, hosts_), c.refusal);
    EXPECT_EQ(observed.asked, c.asked);
    EXPECT_EQ(observed.reads, std::vector<std::size_t>(c.asked.size(), 1));
  }
}

// A long list asks each set for each text once, whatever the list repeats, and in batches:
// a few hundred round trips for 100,000 addresses instead of one per lookup.
TEST_F(UpstreamCheckTest, LongListsAskEachTextOnceInFewRoundTrips) {
  const List plain = plain_addresses(50'000);
  List list;
  for (int round = 0; round < 2; ++round) list.insert(list.end(), plain.begin(), plain.end());
  std::map<std::pair<std::string, std::string>, int> want;
  for (const std::string& address : plain) {
    std::string host(zenfa::upstream_host(address));
    want[{kV4, host}] = 1;
    want[{kV6, host}] = 1;
  }

  ObservedStore observed;
  FakeRedis server(io_, {observed.script()});
  platform::redis::Client store(io_.get_executor(), testing_support::config_for(server));
  EXPECT_EQ(check(io_, ctx_, list, store, hosts_), "");

  std::map<std::pair<std::string, std::string>, int> asked;
  for (const auto& lookup : observed.asked) ++asked[lookup];
  EXPECT_EQ(asked, want);
  EXPECT_LE(observed.reads.size(), 1000u) << observed.asked.size() << " lookups";
}

// A store whose every lookup fails, or a request that goes away while its lookups wait:
// the lookups say no, the check ends, and only local readings refuse.
TEST_F(UpstreamCheckTest, FailedAndCancelledLookupsSayNo) {
  List long_list = plain_addresses(20'000);
  List long_with_loopback = long_list;
  long_with_loopback.back() = "127.0.0.1";
  struct Case {
    std::string what;
    List addresses;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"short", {"10.0.0.1", "10.9.9.9"}, ""},
      {"short, then loopback",
       {"10.0.0.1", "10.9.9.9", "localhost"},
       "upstream IP localhost" + kLoopback},
      {"long", long_list, ""},
      {"long, then loopback", long_with_loopback, "upstream IP 127.0.0.1" + kLoopback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      ObservedStore failing;
      failing.mode = ObservedStore::Mode::failing;
      failing.members = {{kV4, "10.9.9.9"}};
      FakeRedis server(io_, {failing.script()});
      platform::redis::Client store(io_.get_executor(), testing_support::config_for(server));
      EXPECT_EQ(check(io_, ctx_, c.addresses, store, hosts_), c.refusal);
    }
    {
      ObservedStore silent;
      silent.mode = ObservedStore::Mode::silent;
      FakeRedis server(io_, {silent.script()});
      platform::redis::Client store(io_.get_executor(), testing_support::config_for(server));
      platform::http::Context ctx;
      const std::optional<List> list = c.addresses;
      std::optional<std::string> refusal;
      asio::co_spawn(
          io_, zenfa::validate_upstream_addresses(ctx, list, store, hosts_),
          [&](std::exception_ptr, platform::Error e) { refusal = e ? e.message() : ""; });
      ASSERT_TRUE(testing_support::run_until(io_, [&] { return !silent.asked.empty(); }));
      ctx.cancel();
      ASSERT_TRUE(testing_support::run_until(io_, [&] { return refusal.has_value(); }));
      EXPECT_EQ(*refusal, c.refusal);
      // The lookups of one batch at most were sent: none after the cancellation.
      EXPECT_LE(silent.asked.size(), zenfa::kLookupBatch + 8);
    }
  }
}

// Against a real redis-server: a list of 100,000 addresses passes, or is refused naming its
// first failing address, wherever that is.
class UpstreamCheckStoreTest : public UpstreamCheckTest {
 protected:
  static void SetUpTestSuite() {
    redis_ = new testing_support::RedisServer();
    redis_->run({"SADD", kV4, "10.9.9.9", "10.0.0.9"});
    redis_->run({"SADD", kV6, "2001:db8::5"});
  }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }
  std::int64_t lookups() const {
    std::string info = redis_->run({"INFO", "commandstats"});
    std::string tag = "cmdstat_sismember:calls=";
    std::size_t at = info.find(tag);
    return at == std::string::npos ? 0 : std::stoll(info.substr(at + tag.size()));
  }

  static inline testing_support::RedisServer* redis_ = nullptr;
};

// Long enough for many pipelined batches; short enough for a sanitizer build.
constexpr std::size_t kLong = 20'000;

TEST_F(UpstreamCheckStoreTest, LongListsNameTheFirstFailingAddress) {
  const List plain = plain_addresses(kLong);
  struct Case {
    std::string what;
    std::vector<std::pair<std::size_t, std::string>> at;  // position, address put there
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"plain", {}, ""},
      {"a cluster address in the middle",
       {{10'000, "10.9.9.9:443"}},
       "upstream IP 10.9.9.9:443" + kCluster},
      {"a cluster IPv6 address in the middle",
       {{10'000, "[2001:db8::5]:443"}},
       "upstream IP [2001:db8::5]:443" + kCluster},
      {"another spelling of a cluster address",
       {{10'000, "0xa.0.0.011"}},
       "upstream IP 0xa.0.0.011" + kCluster},
      {"a cluster address first", {{0, "10.0.0.9"}}, "upstream IP 10.0.0.9" + kCluster},
      {"a cluster address last", {{19'999, "10.0.0.9"}}, "upstream IP 10.0.0.9" + kCluster},
      {"a cluster address before a loopback one",
       {{10'000, "10.9.9.9"}, {14'000, "127.0.0.1"}},
       "upstream IP 10.9.9.9" + kCluster},
      {"a loopback address before a cluster one",
       {{6'000, "[::1]:80"}, {10'000, "10.9.9.9"}},
       "upstream IP [::1]:80" + kLoopback},
      {"a cluster address just before a malformed one",
       {{10'000, "10.0.0.9"}, {10'001, "10.1.2.3/32"}},
       "upstream IP 10.0.0.9" + kCluster},
      {"a malformed address just before a cluster one",
       {{10'000, "10.1.2.3/32"}, {10'001, "10.0.0.9"}},
       "upstream IP 10.1.2.3/32" + kReserved},
      {"a link-local address last",
       {{19'999, "169.254.169.254"}},
       "upstream IP 169.254.169.254" + kReserved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    List list = plain;
    for (const auto& [position, address] : c.at) list[position] = address;
    platform::redis::Config config;
    config.address = redis_->address();
    platform::redis::Client store(io_.get_executor(), config);
    const std::int64_t before = lookups();
    EXPECT_EQ(check(io_, ctx_, list, store, hosts_), c.refusal);
    const std::int64_t made = lookups() - before;
    if (c.refusal.empty()) {
      EXPECT_EQ(made, 2 * kLong);  // each address's host in each set
    } else {
      // Nothing past the batch that holds the first failing address.
      EXPECT_LT(made, 2 * static_cast<std::int64_t>(c.at.front().first + zenfa::kLookupBatch));
    }
  }
}

}  // namespace

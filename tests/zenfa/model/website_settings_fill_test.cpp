// Websites decoded with their stored load-balancer settings: one MGET for all the websites
// of a reply, with the same outcome as one GET per website.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <set>
#include <sstream>

#include "internal/zenfa/model/device.h"
#include "internal/zenfa/model/settings_mapping.h"
#include "internal/zenfa/model/user.h"
#include "internal/zenfa/model/website_settings_fill.h"
#include "platform/redis/client.h"
#include "tests/platform/redis/fake_server.h"
#include "tests/platform/redis/io.h"
#include "tests/support/redis_server.h"

namespace zenfa::model {
namespace {

namespace asio = boost::asio;
// The record type of the list routes.
template <class T>
using ListOf = std::optional<std::vector<T>>;
namespace redis = platform::redis;
using testing_support::RedisServer;
using testing_support::run_coro;

// Every test gets its own io_context and client but shares one Redis server, so tests must not
// rely on what the server counted or held before them. The seeded domains cover the outcomes a
// stored record can have: a readable one, one without options, text that isn't JSON, and a key of
// another type. Domains left out, such as missing.example, stand for websites never stored.
class WebsiteSettingsFillTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RedisServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Clears the keys of the previous test but not the command statistics, which also count the
    // writes below; a test that counts commands resets them itself.
    server_->run({"FLUSHALL"});
    // Option values are stored as strings: "1" for enable_http3 reads as true, and "1" for
    // certs_issuer as "zerossl".
    server_->run({"SET", "ic:domain:a.example",
                  R"({"options":{"enable_http3":"1","certs_issuer":"1","webhook":"w"},)"
                  R"("certificate":{"issuer":"i","public":"p","private":"k"}})"});
    // A record that is present with no options gives a plain LoadBalancerSettings{}, not the
    // defaults a missing record gives.
    server_->run({"SET", "ic:domain:empty.example", R"({"options":{}})"});
    server_->run({"SET", "ic:domain:broken.example", "not json"});
    // For a key that holds a hash, MGET answers nil while GET answers a type error, so the two
    // ways of reading meet different replies and must still both end in the defaults.
    server_->run({"HSET", "ic:domain:hash.example", "f", "v"});
  }

  // Runs while client_ is being initialized, so it may use server_, which the suite has already
  // started, but no member declared after client_.
  redis::Config config() const {
    redis::Config c;
    c.address = server_->address();
    return c;
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return run_coro(io_, std::move(op));
  }
  // Commands the store ran since the last reset, by name (the bookkeeping ones left out).
  std::map<std::string, int> commands_run() const {
    std::map<std::string, int> out;
    std::istringstream info(server_->run({"INFO", "commandstats"}));
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("cmdstat_")) continue;
      // In "cmdstat_mget:calls=1,usec=5" the colon is at 12, so four characters from position 8
      // give "mget".
      std::string name = line.substr(8, line.find(':') - 8);
      // Matched by prefix because a server may report subcommands separately, as in
      // "config|resetstat".
      if (name.starts_with("config") || name.starts_with("info")) continue;
      // The number starts six characters after "calls=" begins, and stoi stops at the comma behind
      // it.
      out[name] = std::stoi(line.substr(line.find("calls=") + 6));
    }
    return out;
  }

  // The filter's reply for json read as T, against encode(decode_with_settings<T>(json)).
  template <class T>
  void expect_same_reply(const std::string& json) {
    // The records are the reference: both calls read the same JSON and the same store, so a
    // difference comes from the way the reply is made.
    auto records = run(decode_with_settings<T>(json, client_));
    auto reply = run(reencode_with_settings<T>(json, client_));
    ASSERT_EQ(reply.has_value(), records.has_value()) << json;
    if (!records) {
      // A failed decode has nothing to encode, so equal error messages are the whole comparison.
      EXPECT_EQ(reply.error().message(), records.error().message()) << json;
      return;
    }
    // Compares text, not meaning: member order, spacing and escapes must match too.
    EXPECT_EQ(*reply, platform::json::encode(*records)) << json;
  }

  static RedisServer* server_;
  asio::io_context io_;
  // Must stay below io_: members are built in order, so the executor exists by now, and the client
  // is destroyed before its io_context.
  redis::Client client_{io_.get_executor(), config()};
};
RedisServer* WebsiteSettingsFillTest::server_ = nullptr;

// Users with servers with websites: stored, missing, unreadable, of the wrong type, with an
// empty option map, with an empty domain, and one domain twice.
const char* kUsers = R"([
  {"id":"u1","server":[
    {"id":"s1","website":[{"domain":"a.example","settings":{"loadbalancer":{"force_https":true}}},
                          {"domain":"missing.example"},{"domain":"broken.example"}]},
    {"id":"s2","website":null}]},
  {"id":"u2","server":[{"id":"s3","website":[{"domain":"hash.example"},{"domain":"empty.example"},
                                           {},{"domain":"a.example"}]}]}
])";

TEST_F(WebsiteSettingsFillTest, OneRoundTripGivesWhatPerWebsiteReadsGive) {
  // Without this, the SET and HSET commands of SetUp would be counted below.
  server_->run({"CONFIG", "RESETSTAT"});
  auto users = run(decode_with_settings<std::vector<User>>(kUsers, client_));
  ASSERT_TRUE(users) << users.error().message();
  // The whole map is compared, so a stray GET for one website fails as surely as a second MGET.
  // The check stands before the single reads further down, which do send GETs.
  EXPECT_EQ(commands_run(), (std::map<std::string, int>{{"mget", 1}}));

  std::vector<std::pair<std::string, LoadBalancerSettings>> seen;
  platform::json::visit<Website>(*users, [&](Website& w) {
    // A failed ASSERT leaves only this lambda, not the test; the website is then missing from
    // seen, and the size check stops the test.
    ASSERT_TRUE(w.Settings && w.Settings->Loadbalancer) << w.Domain;
    seen.emplace_back(w.Domain, *w.Settings->Loadbalancer);
  });
  // Three websites under s1, none under the null list of s2 and four under s3, the one without a
  // domain included.
  ASSERT_EQ(seen.size(), 7u);
  for (const auto& [domain, settings] : seen) {
    EXPECT_EQ(settings, run(GetLocalWebsiteSettings(domain, client_))) << domain;
  }

  // Leaves force_https alone although the first a.example sets it in its JSON: the stored record
  // replaces the load-balancer part that came with the document.
  LoadBalancerSettings a;
  a.EnableHttp3 = true;
  a.CertsIssuer = "zerossl";
  a.Webhook = "w";
  a.Certificate = Certificate{"i", "p", "k"};
  const std::map<std::string, LoadBalancerSettings> want = {
      {"a.example", a},
      {"missing.example", default_load_balancer_settings()},
      {"broken.example", default_load_balancer_settings()},
      {"hash.example", default_load_balancer_settings()},
      {"empty.example", LoadBalancerSettings{}},
      {"", default_load_balancer_settings()},
  };
  for (const auto& [domain, settings] : seen) EXPECT_EQ(settings, want.at(domain)) << domain;
}

TEST_F(WebsiteSettingsFillTest, StoreIsAskedOnlyWhenThereAreWebsites) {
  struct Case {
    const char* what;
    // A function rather than a ready awaitable, so that each decode is made after the statistics
    // are reset.
    std::function<asio::awaitable<bool>()> decode;
    std::map<std::string, int> commands;
  };
  // Reduces results of different record types to one bool, so that they fit one table.
  auto ok = [](auto op) -> asio::awaitable<bool> {
    auto r = co_await std::move(op);
    co_return r.has_value();
  };
  const Case cases[] = {
      {"one website",
       [&] { return ok(decode_with_settings<Website>(R"({"domain":"a"})", client_)); },
       {{"mget", 1}}},
      {"servers without websites",
       [&] { return ok(decode_with_settings<std::vector<Server>>(R"([{"id":"s"}])", client_)); },
       {}},
      {"not JSON", [&] { return ok(decode_with_settings<Website>("{", client_)); }, {}},
  };
  for (const Case& c : cases) {
    server_->run({"CONFIG", "RESETSTAT"});
    run(c.decode());
    EXPECT_EQ(commands_run(), c.commands) << c.what;
  }
  // The table ignores what decode returns; this makes sure that broken JSON is an error and not a
  // website with defaults.
  EXPECT_FALSE(run(decode_with_settings<Website>("{", client_)));
}

// The pass-through filter's one pass and the records give the same reply, error or text,
// whether the one pass takes the document or leaves it to the records.
TEST_F(WebsiteSettingsFillTest, OnePassGivesWhatTheRecordsGive) {
  struct Case {
    const char* what;
    std::string json;
    bool one_pass;  // whether the one pass takes it
  };
  const std::string kWebsite =
      R"({"domain":"a.example","subdomain":["www"],"user_id":"u","ip":["192.0.2.1:80"],)"
      R"("tag":["t"],"status":"online","settings":{"rulesets":{"wp":true,"b":false},)"
      R"("rules":{"humans":"allow","bots":"block"},"loadbalancer":{"force_https":true},)"
      R"("custom_rules":[ {"a" : 1} ]}})";
  const Case websites[] = {
      {"a whole website", kWebsite, true},
      {"members in reverse order",
       R"({"settings":{"custom_rules":null,"loadbalancer":null,"rules":{"z":"1","a":"2"}},)"
       R"("status":"x","tag":null,"ip":[],"user_id":"","subdomain":null,"domain":"a.example"})",
       true},
      {"no settings", R"({"domain":"missing.example"})", true},
      {"null settings", R"({"domain":"broken.example","settings":null})", true},
      {"empty settings", R"({"domain":"hash.example","settings":{}})", true},
      {"no domain", R"({"settings":{"rules":{}}})", true},
      {"empty object", "{}", true},
      {"null", "null", true},
      {"keys of other cases", R"({"DOMAIN":"empty.example","Settings":{"RULES":{"x":"y"}}})", true},
      {"unknown members", R"({"domain":"a.example","extra":{"x":[1,{"y":null}]},"z":1})", true},
      {"a member twice", R"({"domain":"missing.example","domain":"a.example"})", false},
      {"settings twice", R"({"settings":{"rules":{"a":"1"}},"settings":{"rulesets":{}}})", false},
      {"a loadbalancer of the wrong type", R"({"settings":{"loadbalancer":{"force_https":1}}})",
       false},
      {"a domain of the wrong type", R"({"domain":7})", false},
      {"not JSON", R"({"domain":)", false},
      {"custom rules with the upstream's escapes",
       "{\"domain\":\"a.example\",\"settings\":{\"custom_rules\": {\"k\\u00e9\": "
       "[\"\\/x<\", \"\\u0041\", \"\\uFFFD\xff\"]}}}",
       true},
  };
  for (const Case& c : websites) {
    SCOPED_TRACE(c.what);
    // Pins which path is taken. Without it, a one pass that refused everything would still match,
    // as the records would make each reply.
    EXPECT_EQ(platform::json::transcode<Website>(c.json).has_value(), c.one_pass);
    expect_same_reply<Website>(c.json);
    // The same website twice also puts its domain twice into one fetch, and broken JSON stays
    // broken inside the brackets.
    expect_same_reply<std::vector<Website>>("[" + c.json + "," + c.json + "]");
    expect_same_reply<Server>(R"({"id":"s","website":[)" + c.json + "]}");
  }
  const Case lists[] = {
      {"users", kUsers, true},
      {"null websites", R"([{"id":"s","website":[null,{"domain":"a.example"},null]}])", true},
      {"servers without websites", R"([{"id":"s"},{"website":[]}])", true},
      {"null", "null", true},
  };
  // Each document is read as other record types as well, whether or not its members belong to
  // them; only the readings as users state which path is taken.
  for (const Case& c : lists) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::json::transcode<std::vector<User>>(c.json).has_value(), c.one_pass);
    expect_same_reply<std::vector<User>>(c.json);
    expect_same_reply<std::vector<Server>>(c.json);
    expect_same_reply<std::vector<Device>>(c.json);
    // As the list routes read them: a list that null leaves absent.
    EXPECT_EQ(platform::json::transcode<ListOf<User>>(c.json).has_value(), c.one_pass);
    expect_same_reply<ListOf<User>>(c.json);
    expect_same_reply<ListOf<Server>>(c.json);
    expect_same_reply<ListOf<Device>>(c.json);
    expect_same_reply<ListOf<Website>>(c.json);
  }
  // An absent list must come back as null, not as an empty array.
  EXPECT_EQ(run(reencode_with_settings<ListOf<Server>>("null", client_)).value(), "null");
  // Settings alone have no hook: their load-balancer part is the reply's.
  expect_same_reply<WebsiteSettings>(
      R"({"loadbalancer":{"webhook":"w","certificate":{"issuer":"i"}},"rules":{"b":"","a":""}})");
}

TEST_F(WebsiteSettingsFillTest, OnePassReadsTheStoreOnceAndOnlyForWebsites) {
  const std::pair<std::string, std::map<std::string, int>> cases[] = {
      {kUsers, {{"mget", 1}}},
      {R"([{"id":"s"}])", {}},
      {"[", {}},
  };
  // Seven websites over three servers cost one MGET; a list without websites and a document that
  // fails to parse cost none.
  for (const auto& [json, commands] : cases) {
    server_->run({"CONFIG", "RESETSTAT"});
    run(reencode_with_settings<std::vector<User>>(json, client_));
    EXPECT_EQ(commands_run(), commands) << json;
  }
}

// A reply of more websites than one MGET asks for: their records come in MGETs of
// kKeysPerFetch keys, each website gets its own (those at the ends of a batch too), both
// ways give the same reply, and the store's other clients and timers are served meanwhile.
TEST_F(WebsiteSettingsFillTest, ManyWebsitesAreFetchedInBatchesInTurns) {
  // Two full batches and one website over, so three MGETs.
  const std::size_t n = 2 * kKeysPerFetch + 1;
  // The first and last of batch one, the first of batch two and the only one of batch three. If
  // kKeysPerFetch were 100, these would be 0, 99, 100 and 200.
  const std::set<std::size_t> stored_at = {0, kKeysPerFetch - 1, kKeysPerFetch, n - 1};
  std::string json = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) json += ',';
    const std::string domain = stored_at.count(i) ? "a.example" : "site-" + std::to_string(i);
    json += R"({"domain":")" + domain + R"(","tag":["t"]})";
  }
  json += "]";
  // Keeps the document longer than two steps; should kStepBytes grow past that, the test stops
  // here instead of quietly covering less.
  ASSERT_GT(json.size(), 2 * platform::json::kStepBytes);
  const std::string servers = R"([{"website":)" + json + "}]";
  auto expect_filtered_in_turns = [&](auto filter) {
    server_->run({"CONFIG", "RESETSTAT"});
    std::vector<std::string> order;
    // Already expired, but its handler runs only when the io_context gets a turn. "timer" ahead of
    // "filtered" therefore shows that the filter gave way before it finished.
    asio::steady_timer timer(io_, asio::steady_timer::time_point::min());
    timer.async_wait([&](boost::system::error_code) { order.push_back("timer"); });
    // The lambda is a coroutine that captures by reference; its closure lives to the end of this
    // statement, which is as long as run needs it.
    auto reply = run([&]() -> asio::awaitable<platform::Result<std::string>> {
      auto r = co_await filter();
      order.push_back("filtered");
      co_return r;
    }());
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(order, (std::vector<std::string>{"timer", "filtered"}));
    EXPECT_EQ(commands_run(), (std::map<std::string, int>{{"mget", 3}}));
  };
  expect_filtered_in_turns([&] { return reencode_with_settings<ListOf<Website>>(json, client_); });
  expect_filtered_in_turns(
      [&] { return reencode_with_settings<ListOf<Server>>(servers, client_); });
  auto websites = run(decode_with_settings<ListOf<Website>>(json, client_));
  // Two checks: the decode succeeded, and the optional list inside it is present.
  ASSERT_TRUE(websites && *websites);
  ASSERT_EQ((*websites)->size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    // Only the stored record turns EnableHttp3 on, so a record handed to a neighbour, say by an
    // index off by one at a batch's end, shows up at both positions.
    EXPECT_EQ((*websites)->at(i).Settings->Loadbalancer->EnableHttp3, stored_at.count(i) == 1) << i;
  }
  expect_same_reply<ListOf<Website>>(json);
}

// A store that answers every command with an error: websites get the defaults, and the
// decode still succeeds.
TEST(WebsiteSettingsStoreDown, DefaultsForEveryWebsite) {
  using testing_support::FakeRedis;
  asio::io_context io;
  // Runs on the same io_context as the client, so run_coro drives both ends of the connection.
  FakeRedis fake(io, {FakeRedis::always("-ERR store down\r\n")});
  redis::Config config;
  config.address = fake.address();
  redis::Client client(io.get_executor(), config);

  const char* json = R"([{"website":[{"domain":"a"},{"domain":"b"}]}])";
  auto servers = run_coro(io, decode_with_settings<std::vector<Server>>(json, client));
  ASSERT_TRUE(servers);
  // Counts the visits, since the expectations inside the visitor would pass unnoticed if no
  // website were visited.
  int n = 0;
  platform::json::visit<Website>(*servers, [&](Website& w) {
    EXPECT_EQ(w.Settings->Loadbalancer, default_load_balancer_settings());
    ++n;
  });
  EXPECT_EQ(n, 2);
  auto reply = run_coro(io, reencode_with_settings<std::vector<Server>>(json, client));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, platform::json::encode(*servers));
  // The single read falls back the same way, so the batch hides no error that one GET would
  // report.
  EXPECT_EQ(run_coro(io, GetLocalWebsiteSettings("a", client)), default_load_balancer_settings());
}

}  // namespace
}  // namespace zenfa::model

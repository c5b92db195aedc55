// Websites decoded with their stored load-balancer settings: one MGET for all the websites
// of a reply, with the same outcome as one GET per website.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <sstream>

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
namespace redis = platform::redis;
using testing_support::RedisServer;
using testing_support::run_coro;

class WebsiteSettingsFillTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RedisServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    server_->run({"FLUSHALL"});
    server_->run({"SET", "ic:domain:a.example",
                  R"({"options":{"enable_http3":"1","certs_issuer":"1","webhook":"w"},)"
                  R"("certificate":{"issuer":"i","public":"p","private":"k"}})"});
    server_->run({"SET", "ic:domain:empty.example", R"({"options":{}})"});
    server_->run({"SET", "ic:domain:broken.example", "not json"});
    server_->run({"HSET", "ic:domain:hash.example", "f", "v"});
  }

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
      std::string name = line.substr(8, line.find(':') - 8);
      if (name.starts_with("config") || name.starts_with("info")) continue;
      out[name] = std::stoi(line.substr(line.find("calls=") + 6));
    }
    return out;
  }

  static RedisServer* server_;
  asio::io_context io_;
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
  server_->run({"CONFIG", "RESETSTAT"});
  auto users = run(DecodeWithSettings<std::vector<User>>(kUsers, client_));
  ASSERT_TRUE(users) << users.error().message();
  EXPECT_EQ(commands_run(), (std::map<std::string, int>{{"mget", 1}}));

  std::vector<std::pair<std::string, LoadBalancerSettings>> seen;
  platform::json::visit<Website>(*users, [&](Website& w) {
    ASSERT_TRUE(w.Settings && w.Settings->Loadbalancer) << w.Domain;
    seen.emplace_back(w.Domain, *w.Settings->Loadbalancer);
  });
  ASSERT_EQ(seen.size(), 7u);
  for (const auto& [domain, settings] : seen) {
    EXPECT_EQ(settings, run(GetLocalWebsiteSettings(domain, client_))) << domain;
  }

  LoadBalancerSettings a;
  a.EnableHttp3 = true;
  a.CertsIssuer = "zerossl";
  a.Webhook = "w";
  a.Certificate = Certificate{"i", "p", "k"};
  const std::map<std::string, LoadBalancerSettings> want = {
      {"a.example", a},
      {"missing.example", DefaultLoadBalancerSettings()},
      {"broken.example", DefaultLoadBalancerSettings()},
      {"hash.example", DefaultLoadBalancerSettings()},
      {"empty.example", LoadBalancerSettings{}},
      {"", DefaultLoadBalancerSettings()},
  };
  for (const auto& [domain, settings] : seen) EXPECT_EQ(settings, want.at(domain)) << domain;
}

TEST_F(WebsiteSettingsFillTest, StoreIsAskedOnlyWhenThereAreWebsites) {
  struct Case {
    const char* what;
    std::function<asio::awaitable<bool>()> decode;
    std::map<std::string, int> commands;
  };
  auto ok = [](auto op) -> asio::awaitable<bool> {
    auto r = co_await std::move(op);
    co_return r.has_value();
  };
  const Case cases[] = {
      {"one website",
       [&] { return ok(DecodeWithSettings<Website>(R"({"domain":"a"})", client_)); },
       {{"mget", 1}}},
      {"servers without websites",
       [&] { return ok(DecodeWithSettings<std::vector<Server>>(R"([{"id":"s"}])", client_)); },
       {}},
      {"not JSON", [&] { return ok(DecodeWithSettings<Website>("{", client_)); }, {}},
  };
  for (const Case& c : cases) {
    server_->run({"CONFIG", "RESETSTAT"});
    run(c.decode());
    EXPECT_EQ(commands_run(), c.commands) << c.what;
  }
  EXPECT_FALSE(run(DecodeWithSettings<Website>("{", client_)));
}

// A store that answers every command with an error: websites get the defaults, and the
// decode still succeeds.
TEST(WebsiteSettingsStoreDown, DefaultsForEveryWebsite) {
  using testing_support::FakeRedis;
  asio::io_context io;
  FakeRedis fake(io, {FakeRedis::always("-ERR store down\r\n")});
  redis::Config config;
  config.address = fake.address();
  redis::Client client(io.get_executor(), config);

  auto servers = run_coro(io, DecodeWithSettings<std::vector<Server>>(
                                  R"([{"website":[{"domain":"a"},{"domain":"b"}]}])", client));
  ASSERT_TRUE(servers);
  int n = 0;
  platform::json::visit<Website>(*servers, [&](Website& w) {
    EXPECT_EQ(w.Settings->Loadbalancer, DefaultLoadBalancerSettings());
    ++n;
  });
  EXPECT_EQ(n, 2);
  EXPECT_EQ(run_coro(io, GetLocalWebsiteSettings("a", client)), DefaultLoadBalancerSettings());
}

}  // namespace
}  // namespace zenfa::model

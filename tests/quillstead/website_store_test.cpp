// Load and Save of the ODS website record against a real redis-server: the version rule,
// the queue, the exact stored text, concurrent savers and the store's failures.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/quillstead/website.h"
#include "platform/redis/client.h"
#include "tests/platform/redis/fake_server.h"
#include "tests/platform/redis/io.h"
#include "tests/support/redis_server.h"

namespace quillstead {
namespace {

namespace asio = boost::asio;
namespace redis = platform::redis;
using testing_support::RedisServer;
using testing_support::run_coro;

// Runs Save and Load through client_ against a live redis-server, then inspects keys and queue
// with direct commands on server_. The suite shares one server, and SetUp empties it before each
// test. Save watches the record's key, reads the stored version and, unless the version rule stops
// it, writes the record and pushes its domain onto website_queue in one transaction; an aborted
// transaction makes it start over. Load reads the same key back. The last test swaps the real
// server for a scripted one, to force aborts that a real server gives only under contention.
class WebsiteStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RedisServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->run({"FLUSHALL"}); }

  redis::Config config() const {
    redis::Config c;
    c.address = server_->address();
    return c;
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return run_coro(io_, std::move(op));
  }
  // The queue, head first.
  std::vector<std::string> queue() const {
    std::vector<std::string> out;
    // Index -1 is the last element, so the range covers the whole list.
    for (auto& e : server_->command({"LRANGE", "website_queue", "0", "-1"}).elements) {
      out.push_back(e.str);
    }
    return out;
  }

  static RedisServer* server_;
  // Must be declared before client_, which takes its executor on construction and has to be
  // destroyed first.
  asio::io_context io_;
  // The initialiser calls config(), which reads server_, so a fixture object can be built only
  // after SetUpTestSuite has run.
  redis::Client client_{io_.get_executor(), config()};
};
RedisServer* WebsiteStoreTest::server_ = nullptr;

// IPv4 is set although JSON leaves it out, so a test that compares a loaded record with this one
// has to clear it first.
Website record(std::uint64_t version) {
  Website w;
  w.Name = "a.example";
  w.Upstreams = std::vector<std::string>{"10.0.0.1"};
  w.Options = std::map<std::string, std::string>{{"force_https", "1"}};
  w.Status = "online";
  w.VXnodes.emplace();
  w.Version = version;
  w.IntState = "new";
  w.IPv4 = "192.0.2.1";
  return w;
}

// Save skips the write only when the stored version is readable and higher than a non-zero caller
// version. Caller 5 against stored 7 is dropped, while caller 0 overwrites it. Stored text without
// a usable version never blocks a save.
TEST_F(WebsiteStoreTest, VersionRuleDecidesWhetherSaveWrites) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    std::uint64_t caller;
    bool written;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, 0, true},
      {"stored 7, caller 7", R"({"version":7})", 7, true},
      {"stored 7, caller 5: newer record kept", R"({"version":7})", 5, false},
      {"stored 7, caller 0: always written", R"({"version":7})", 0, true},
      {"stored 7, caller 9", R"({"version":7})", 9, true},
      {"stored text not JSON", "{not json", 5, true},
      {"stored record without version", R"({"domain":"a.example"})", 5, true},
      {"stored version not a number", R"({"version":"9"})", 5, true},
  };
  for (const Case& c : cases) {
    // Empties the server again for each case, since GoogleTest calls SetUp only once per test and
    // the cases share one key and one queue.
    SetUp();
    if (c.stored) server_->run({"SET", "ic:domain:a.example", *c.stored});
    const Website mine = record(c.caller);
    // A copy to show that Save raises the version only in what it stores, not in the caller's
    // record.
    const Website before = mine;

    platform::Error e = run(mine.Save(client_));

    EXPECT_FALSE(e) << c.what << ": " << e.message();
    EXPECT_EQ(mine, before) << c.what << ": the caller's record changed";
    std::string stored = server_->run({"GET", "ic:domain:a.example"});
    if (c.written) {
      Website expected = before;
      // The new version comes from the caller's, not the stored one: caller 0 over stored 7 leaves
      // 1, and caller 9 leaves 10.
      expected.Version = c.caller + 1;
      expected.IPv4.clear();
      EXPECT_EQ(stored, platform::json::encode(expected)) << c.what;
      EXPECT_EQ(queue(), std::vector<std::string>{"a.example"}) << c.what;
    } else {
      EXPECT_EQ(stored, *c.stored) << c.what;
      EXPECT_TRUE(queue().empty()) << c.what;
    }
  }
}

TEST_F(WebsiteStoreTest, StoredTextIsTheExactRecord) {
  Website w = record(0);
  w.UserId = "";
  ASSERT_FALSE(run(w.Save(client_)));
  EXPECT_EQ(server_->run({"GET", "ic:domain:a.example"}),
            R"({"domain":"a.example","subdomains":null,"upstreams":["10.0.0.1"],)"
            R"("options":{"force_https":"1"},"status":"online","certificate":null,"servers":[],)"
            R"("early_hints_uris":null,"version":1,"int_state":"new"})");
  // Redis answers -1 for a key that exists but has no expiry.
  EXPECT_EQ(server_->run({"TTL", "ic:domain:a.example"}), "-1");
}

TEST_F(WebsiteStoreTest, EverySaveQueuesItsDomainAndClearsExpiry) {
  // The 100-second expiry must be gone after the save, as a plain SET drops it.
  server_->run({"SET", "ic:domain:a.example", R"({"version":1})", "EX", "100"});
  Website a = record(1);
  Website b = record(0);
  b.Name = "b.example";
  ASSERT_FALSE(run(a.Save(client_)));
  ASSERT_FALSE(run(b.Save(client_)));
  // The first save stored version 2 but left a.Version at 1. Saving again with 1 would be dropped
  // as older than 2, so the caller has to catch up first; this save then stores 3.
  a.Version = 2;
  ASSERT_FALSE(run(a.Save(client_)));
  EXPECT_EQ(queue(), (std::vector<std::string>{"a.example", "b.example", "a.example"}));
  EXPECT_EQ(server_->run({"TTL", "ic:domain:a.example"}), "-1");
  EXPECT_EQ(*platform::json::decode_member<std::uint64_t>(
                server_->run({"GET", "ic:domain:a.example"}), "version"),
            3u);
}

// Savers that all loaded version 7 race; exactly one write lands and is queued, the others
// are dropped by the version rule after their aborted transaction, and all report success.
TEST_F(WebsiteStoreTest, ConcurrentSavesOfOneVersionLandOnce) {
  server_->run({"SET", "ic:domain:a.example", R"({"version":7})"});
  constexpr int kSavers = 8;
  std::vector<Website> savers;
  for (int i = 0; i < kSavers; ++i) {
    savers.push_back(record(7));
    savers.back().Status = "saver" + std::to_string(i);
  }
  int finished = 0;
  std::vector<platform::Error> results(kSavers);
  // The vector is complete before the first save starts, because Save works on the elements in
  // place and a later push_back could move them.
  for (int i = 0; i < kSavers; ++i) {
    // The index is captured by value, since the handler runs after the loop variable has gone.
    asio::co_spawn(io_, savers[i].Save(client_), [&, i](std::exception_ptr, platform::Error e) {
      results[i] = e;
      ++finished;
    });
  }
  // run_one_for returns 0 when no handler ran within 30 seconds or no work is left, so a stuck
  // save ends in the failed assertion below instead of a hang.
  while (finished < kSavers && io_.run_one_for(std::chrono::seconds(30))) {
  }
  ASSERT_EQ(finished, kSavers);
  for (const auto& e : results) EXPECT_FALSE(e) << e.message();

  auto stored = platform::json::decode<Website>(server_->run({"GET", "ic:domain:a.example"}));
  ASSERT_TRUE(stored);
  // Any of these savers would store 7 + 1 = 8, so the version alone cannot tell one write from
  // several; the single queue entry does.
  EXPECT_EQ(stored->Version, 8u);
  EXPECT_EQ(queue(), std::vector<std::string>{"a.example"});
}

TEST_F(WebsiteStoreTest, StoreErrorsEndSaveAndLeaveTheConnectionClean) {
  struct Case {
    const char* what;
    std::vector<std::string> setup;
    std::string error;
    bool record_written;  // Redis applies the SET of a transaction whose LPUSH fails
  };
  // The first case fails on reading the record, before anything is written, so the key stays a
  // hash. The second fails inside the transaction, after its SET has taken effect.
  const Case cases[] = {
      {"record key holds a hash",
       {"HSET", "ic:domain:a.example", "f", "v"},
       "WRONGTYPE Operation against a key holding the wrong kind of value",
       false},
      {"queue holds a string",
       {"SET", "website_queue", "x"},
       "WRONGTYPE Operation against a key holding the wrong kind of value",
       true},
  };
  for (const Case& c : cases) {
    SetUp();
    server_->run(c.setup);
    // The temporary record lives until the end of the full expression, and so for the whole run,
    // which Save needs because it works on that object.
    platform::Error e = run(record(0).Save(client_));
    EXPECT_EQ(e.message(), c.error) << c.what;
    EXPECT_EQ(server_->run({"TYPE", "ic:domain:a.example"}), c.record_written ? "string" : "hash")
        << c.what;

    // A watch left behind would abort this save's transaction.
    server_->run({"FLUSHALL"});
    EXPECT_FALSE(run(record(0).Save(client_))) << c.what;
    EXPECT_EQ(queue(), std::vector<std::string>{"a.example"}) << c.what;
  }
}

TEST_F(WebsiteStoreTest, LoadReturnsTheStoredRecord) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    std::string int_state;  // or the error text
    bool ok;
  };
  // In the first case the status is "x", so "online" can only come from the mapping of "paused".
  // In the last, -1 does not fit the unsigned version; its empty int_state skips the checks on the
  // error text.
  const Case cases[] = {
      {"paused reads as online", R"({"domain":"a.example","status":"x","int_state":"paused"})",
       "online", true},
      {"missing int_state takes status", R"({"domain":"a.example","status":"online"})", "online",
       true},
      {"other states as stored", R"({"status":"online","int_state":"new"})", "new", true},
      {"never saved", std::nullopt, "redis: nil", false},
      {"not a record", R"({"version":-1})", "", false},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.stored) server_->run({"SET", "ic:domain:a.example", *c.stored});
    auto w = run(Load("a.example", client_));
    ASSERT_EQ(w.has_value(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(w->IntState, c.int_state) << c.what;
      // The mapping affects only the returned record; Load does not write it back.
      EXPECT_EQ(server_->run({"GET", "ic:domain:a.example"}), *c.stored) << c.what;
    } else if (!c.int_state.empty()) {
      EXPECT_EQ(w.error().message(), c.int_state) << c.what;
      EXPECT_EQ(w.error(), redis::errc::nil) << c.what;
    }
  }
}

TEST_F(WebsiteStoreTest, LoadGivesWhatSaveWrote) {
  Website w = record(4);
  w.Certificate = quillstead::Certificate{"custom", "P", "K", "", 12};
  w.UserId = "u";
  ASSERT_FALSE(run(w.Save(client_)));
  auto back = run(Load("a.example", client_));
  ASSERT_TRUE(back);
  Website expected = w;
  // Nothing was stored, so the caller's 4 becomes 5; the address is not in the JSON and comes back
  // empty.
  expected.Version = 5;
  expected.IPv4.clear();
  EXPECT_EQ(*back, expected);
}

// A client that goes away cancels its request; the store work it started still finishes.
TEST_F(WebsiteStoreTest, SaveAndLoadIgnoreTheRequestsCancellation) {
  const Website mine = record(0);
  // A request coroutine that takes cancellation as error values, as request handling does.
  auto request = [&]() -> asio::awaitable<std::pair<platform::Error, platform::Result<Website>>> {
    // By default a co_await in a cancelled coroutine throws, which would end this one before Load
    // is reached and its results are returned.
    co_await asio::this_coro::throw_if_cancelled(false);
    platform::Error saved = co_await mine.Save(client_);
    auto loaded = co_await Load("a.example", client_);
    co_return std::make_pair(saved, std::move(loaded));
  };
  asio::cancellation_signal cancel;
  std::optional<std::pair<platform::Error, platform::Result<Website>>> out;
  // The closure is a named local because the coroutine reads its captures through it after
  // suspending; it must outlive the run, as must the signal whose slot is bound here.
  asio::co_spawn(io_, request(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto r) {
                   ASSERT_FALSE(e);
                   out.emplace(std::move(r));
                 }));
  // Cancelled at every step, whatever it is waiting for.
  while (!out && io_.run_one_for(std::chrono::seconds(30))) {
    cancel.emit(asio::cancellation_type::all);
  }
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->first) << out->first.message();
  EXPECT_TRUE(out->second);
  EXPECT_EQ(queue(), std::vector<std::string>{"a.example"});
}

// A store that aborts every transaction: Save gives up after ten attempts.
TEST(WebsiteSaveContention, TenAbortedAttemptsFail) {
  using testing_support::FakeRedis;
  asio::io_context io;
  int watches = 0;
  FakeRedis fake(io, {[&](FakeRedis::Socket& s) -> asio::awaitable<void> {
                   for (;;) {
                     std::string req = co_await FakeRedis::read_request(s);
                     if (req.empty()) co_return;
                     if (req.starts_with("*2\r\n$5\r\nWATCH")) {
                       // Each attempt sends one WATCH, so this counts attempts.
                       ++watches;
                       co_await FakeRedis::send(s, "+OK\r\n");
                     } else if (req.starts_with("*2\r\n$3\r\nGET")) {
                       // A null reply means no record is stored, so the version rule never stops
                       // Save and each attempt goes on to its transaction.
                       co_await FakeRedis::send(s, "$-1\r\n");
                     } else if (req.starts_with("*1\r\n$5\r\nMULTI")) {
                       // One send answers the whole transaction: OK for MULTI, QUEUED for each of
                       // its two commands, and for EXEC the null array with which Redis reports an
                       // abort.
                       co_await FakeRedis::send(s, "+OK\r\n+QUEUED\r\n+QUEUED\r\n*-1\r\n");
                     } else {
                       co_await FakeRedis::send(s, "+OK\r\n");
                     }
                   }
                 }});
  redis::Config config;
  config.address = fake.address();
  redis::Client client(io.get_executor(), config);

  platform::Error e = run_coro(io, record(0).Save(client));
  EXPECT_EQ(e, redis::errc::tx_failed);
  EXPECT_EQ(e.message(), "redis: transaction failed");
  EXPECT_EQ(watches, 10);
}

}  // namespace
}  // namespace quillstead

// in_turns: work done in steps lets the other handlers of its io_context run between two steps
// (a timer that expired, another connection's read, another such work), and work of one step
// gives no turn at all.
#include "platform/asio/turns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

namespace platform {
namespace {

namespace asio = boost::asio;

// Work of `steps` steps that writes "name:i" into the log at each.
struct Logged {
  std::string name;
  int steps;
  std::vector<std::string>& log;
  int done = 0;
  bool step() {
    log.push_back(name + ":" + std::to_string(done));
    return ++done == steps;
  }
};

asio::awaitable<void> run_logged(Logged& work) {
  co_await in_turns(work);
  work.log.push_back(work.name + ":end");
}

TEST(InTurns, AnExpiredTimerRunsBetweenTwoSteps) {
  asio::io_context io;
  std::vector<std::string> log;
  asio::steady_timer timer(io, asio::steady_timer::time_point::min());
  timer.async_wait([&](boost::system::error_code) { log.push_back("timer"); });
  Logged work{"w", 4, log};
  asio::co_spawn(io, run_logged(work), asio::detached);
  io.run();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log.front(), "w:0");
  EXPECT_EQ(log.back(), "w:end");
  // The timer comes through the reactor, which has its turn after the first step.
  const auto timer_at = std::find(log.begin(), log.end(), "timer") - log.begin();
  EXPECT_GT(timer_at, 0);
  EXPECT_LT(timer_at, 4) << "the timer waited for the whole work";
}

TEST(InTurns, AReadOfAnotherConnectionIsServedBetweenTwoSteps) {
  asio::io_context io;
  std::vector<std::string> log;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  char byte = 'x';
  asio::write(a, asio::buffer(&byte, 1));
  char got = 0;
  asio::async_read(b, asio::buffer(&got, 1), [&](boost::system::error_code ec, std::size_t) {
    if (!ec) log.push_back("read");
  });
  Logged work{"w", 50, log};
  asio::co_spawn(io, run_logged(work), asio::detached);
  io.run();
  EXPECT_EQ(got, 'x');
  const auto read_at = std::find(log.begin(), log.end(), "read") - log.begin();
  EXPECT_LT(read_at, 10) << "the read waited for the whole work";
  EXPECT_EQ(log.back(), "w:end");
}

TEST(InTurns, TwoWorksOnOneThreadTakeTurnsStepByStep) {
  asio::io_context io;
  std::vector<std::string> log;
  Logged a{"a", 3, log}, b{"b", 3, log};
  asio::co_spawn(io, run_logged(a), asio::detached);
  asio::co_spawn(io, run_logged(b), asio::detached);
  io.run();
  EXPECT_EQ(log,
            (std::vector<std::string>{"a:0", "b:0", "a:1", "b:1", "a:2", "a:end", "b:2", "b:end"}));
}

TEST(InTurns, WorkOfOneStepGivesNoTurn) {
  asio::io_context io;
  std::vector<std::string> log;
  Logged work{"w", 1, log};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::post(io, [&] { log.push_back("queued"); });
        co_await run_logged(work);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"w:0", "w:end", "queued"}));
}

}  // namespace
}  // namespace platform

// uncancellable: the wrapped operation finishes whatever happens to the caller's cancellation
// slot, while the caller itself still sees that it was cancelled.
#include "platform/asio/uncancellable.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace platform {
namespace {

namespace asio = boost::asio;
using Channel = asio::experimental::channel<void(boost::system::error_code, int)>;

// Sums two values received on ch; a cancelled receive ends it with the error's message.
asio::awaitable<std::string> receive_two(Channel& ch) {
  int sum = 0;
  for (int i = 0; i < 2; ++i) {
    auto [ec, v] = co_await ch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return "receive: " + ec.message();
    sum += v;
  }
  co_return std::to_string(sum);
}

// Lets the caller run (and be cancelled) for a while before each value.
asio::awaitable<void> feed(Channel& ch) {
  const int values[] = {20, 22};
  for (int v : values) {
    for (int i = 0; i < 5; ++i) co_await asio::post(asio::use_awaitable);
    co_await ch.async_send(boost::system::error_code{}, v, asio::use_awaitable);
  }
}

struct Outcome {
  std::string result;
  bool caller_cancelled = false;
};

// Runs caller, cancelling it (every type) after every step until it has finished.
template <class Caller>
std::optional<Outcome> run_cancelled_at_every_step(asio::io_context& io, Caller caller) {
  asio::cancellation_signal cancel;
  std::optional<Outcome> out;
  asio::co_spawn(io, caller(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Outcome r) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       r.result = std::string("thrown: ") + x.what();
                     }
                   }
                   out.emplace(std::move(r));
                 }));
  while (!out && io.run_one()) cancel.emit(asio::cancellation_type::all);
  return out;
}

TEST(Uncancellable, OperationFinishesAndTheCallerStillSeesItsCancellation) {
  asio::io_context io;
  Channel ch(io);
  asio::co_spawn(io, feed(ch), asio::detached);
  auto out = run_cancelled_at_every_step(io, [&]() -> asio::awaitable<Outcome> {
    co_await asio::this_coro::throw_if_cancelled(false);
    Outcome o;
    o.result = co_await uncancellable(receive_two(ch));
    auto state = co_await asio::this_coro::cancellation_state;
    o.caller_cancelled = state.cancelled() != asio::cancellation_type::none;
    co_return o;
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->result, "42");
  EXPECT_TRUE(out->caller_cancelled);
}

// The same caller without the wrapper: the cancellation reaches the receive. This is what
// the test above guards against, and shows that its cancellations do arrive.
TEST(Uncancellable, WithoutItTheCancellationReachesTheOperation) {
  asio::io_context io;
  Channel ch(io);
  asio::co_spawn(io, feed(ch), asio::detached);
  auto out = run_cancelled_at_every_step(io, [&]() -> asio::awaitable<Outcome> {
    co_await asio::this_coro::throw_if_cancelled(false);
    Outcome o;
    o.result = co_await receive_two(ch);
    co_return o;
  });
  ASSERT_TRUE(out);
  EXPECT_NE(out->result, "42");
  EXPECT_EQ(out->result.rfind("receive: ", 0), 0u) << out->result;
}

TEST(Uncancellable, AnExceptionOfTheOperationReachesTheCaller) {
  asio::io_context io;
  auto out = run_cancelled_at_every_step(io, [&]() -> asio::awaitable<Outcome> {
    co_await asio::this_coro::throw_if_cancelled(false);
    Outcome o;
    o.result = co_await uncancellable([]() -> asio::awaitable<std::string> {
      co_await asio::post(asio::use_awaitable);
      throw std::runtime_error("store fault");
    }());
    co_return o;
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->result, "thrown: store fault");
}

}  // namespace
}  // namespace platform

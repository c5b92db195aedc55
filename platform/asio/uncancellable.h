// Runs an operation to its end even when the coroutine awaiting it is cancelled: for work
// done for someone other than the caller, such as the gateway's store lookups and saves
// (they work for the store, not for the client that went away, and a save cut off halfway
// would leave the store behind the upstream).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

// op runs as a coroutine of its own whose completion carries no cancellation slot, so a
// cancellation of the caller never reaches it; the caller resumes when op has finished.
// A plain co_await of op would not do: an awaited awaitable shares the caller's cancellation
// state, so every operation inside op would see the caller's cancellation.
template <class T>
boost::asio::awaitable<T> uncancellable(boost::asio::awaitable<T> op) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::co_spawn(
      ex, std::move(op),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                          boost::asio::use_awaitable));
}

}  // namespace platform

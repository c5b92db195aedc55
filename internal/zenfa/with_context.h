// Runs a coroutine bound to a request's context: when the client goes away, the
// operation is cancelled and completes with an error instead of running on.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/context.h"

namespace zenfa {

template <class T>
boost::asio::awaitable<platform::Result<T>> WithContext(
    platform::http::Context& ctx, boost::asio::awaitable<platform::Result<T>> op) {
  if (ctx.canceled()) co_return ctx.error();
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::co_spawn(
      executor, std::move(op),
      boost::asio::bind_cancellation_slot(ctx.slot(), boost::asio::use_awaitable));
}

}  // namespace zenfa

// Runs a store command bound to a request's context: when the client goes away, the
// command is cancelled and completes with an error instead of running on.
//
//   auto key = co_await with_context(req.context(), [&store](auto cancel) {
//     return store.hget("settings", "api-key", cancel);
//   });
//
// The command gets the context's cancellation slot. No coroutine of its own is spawned for
// the binding, which would cost a request more than the command: with_context is a plain
// call that hands back the command's own awaitable, so await it where it is called (the
// context is looked at then), and let that awaitable refer to nothing of the command's
// object, which is gone once with_context returns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <type_traits>

#include "platform/http/context.h"

namespace zenfa {
namespace detail {

// The command's result for a context that ended before the command was sent.
template <class Awaitable>
Awaitable ended_context(platform::Error why) {
  co_return why;
}

}  // namespace detail

template <class Command>
auto with_context(platform::http::Context& ctx, Command command)
    -> std::invoke_result_t<Command, boost::asio::cancellation_slot> {
  using Awaitable = std::invoke_result_t<Command, boost::asio::cancellation_slot>;
  // A signal emitted before the binding is not remembered.
  if (ctx.canceled()) return detail::ended_context<Awaitable>(ctx.error());
  return command(ctx.slot());
}

}  // namespace zenfa

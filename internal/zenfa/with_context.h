// Runs a store command bound to a request's context: when the client goes away, the
// command is cancelled and completes with an error instead of running on.
//
//   auto key = co_await with_context(req.context(), [&store](auto cancel) {
//     return store.hget("settings", "api-key", cancel);
//   });
//
// The command gets the context's cancellation slot (no coroutine of its own is spawned
// for the binding, which costs a request more than the command).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <type_traits>

#include "platform/http/context.h"

namespace zenfa {

template <class Command>
auto with_context(platform::http::Context& ctx, Command command)
    -> std::invoke_result_t<Command, boost::asio::cancellation_slot> {
  // A signal emitted before the binding is not remembered.
  if (ctx.canceled()) co_return ctx.error();
  co_return co_await command(ctx.slot());
}

}  // namespace zenfa

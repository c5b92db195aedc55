// The pass-through handler: a successful reply is decoded into the route's record type and
// written out again, so only the record's fields reach the client, in its order and with
// the gateway's own additions (its version, the stored load-balancer settings).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/zenfa/model/website_settings_fill.h"
#include "internal/zenfa/router.h"
#include "platform/json/in_turns.h"
#include "platform/json/json.h"

namespace zenfa {

// Record type of the routes whose replies are any JSON value, kept as such (keys sorted,
// numbers as doubles).
struct AnyJSON {};

// Record type of the routes whose replies are a list of T. Like every list in the records it
// may be absent: a null reply leaves it so and is written back as null, where a bare
// std::vector would come back as [].
template <class T>
using ListOf = std::optional<std::vector<T>>;

template <class T>
inline constexpr bool is_bare_list = false;
template <class T>
inline constexpr bool is_bare_list<std::vector<T>> = true;

// Re-encodes `body` through T; an error is the JSON reader's. Done in turns, so that a long
// reply lets the thread's other connections run (platform/asio/turns.h).
template <class T>
boost::asio::awaitable<platform::Result<std::string>> reencode_through(
    std::string_view body, platform::redis::Client& store) {
  if constexpr (std::is_same_v<T, AnyJSON>) {
    co_return co_await platform::json::reencode_any_in_turns(body);
  } else {
    co_return co_await model::reencode_with_settings<T>(body, store);
  }
}

template <class T>
std::shared_ptr<const ProxyHandler> GenericProxyHandler(const Router& router) {
  static_assert(!is_bare_list<T>, "a list route's record type is ListOf<T>");
  auto hooks = std::make_shared<ProxyHandler>();
  hooks->RequestFunc = [](http::OutgoingRequest&) -> boost::asio::awaitable<void> { co_return; };
  hooks->ResponseFunc =
      [store = router.App->store](http::UpstreamResponse& res) -> boost::asio::awaitable<Error> {
    if (res.status >= 300) co_return Error();
    auto body = co_await res.read_body();
    if (!body) co_return body.error();
    if (body->empty()) co_return Error();
    auto encoded = co_await reencode_through<T>(*body, store());
    if (!encoded) co_return encoded.error();
    res.set_body(std::move(*encoded));
    co_return Error();
  };
  return hooks;
}

}  // namespace zenfa

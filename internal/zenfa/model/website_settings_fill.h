// Decoding API replies that hold websites (alone, in lists, in servers, in users' and
// devices' servers): every website gets the load-balancer settings stored for its domain,
// all fetched in one store round trip.
//
//   auto servers = co_await decode_with_settings<std::vector<Server>>(body, client);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quillstead/website.h"
#include "internal/zenfa/model/settings_mapping.h"
#include "internal/zenfa/model/website.h"
#include "platform/asio/uncancellable.h"
#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/redis/client.h"

namespace zenfa::model {

// The store keys of the websites inside value, in the order fill_website_settings takes them.
template <class T>
std::vector<std::string> website_store_keys(T& value) {
  std::vector<std::string> keys;
  platform::json::visit<Website>(
      value, [&](Website& w) { keys.push_back(quillstead::store_key(w.Domain)); });
  return keys;
}

// Gives the i-th website inside value the settings of stored[i], the text stored under its
// key (nullopt when none); the defaults where stored has no entry or an unreadable one.
template <class T>
void fill_website_settings(T& value, std::span<const std::optional<std::string>> stored) {
  static const std::optional<std::string> none;
  std::size_t i = 0;
  platform::json::visit<Website>(value, [&](Website& w) {
    if (!w.Settings) w.Settings.emplace();
    w.Settings->Loadbalancer =
        load_balancer_settings_from_stored(i < stored.size() ? stored[i] : none);
    ++i;
  });
}

// Fetches the stored records of every website inside value with one MGET (none when there
// is no website) and fills their settings. A store failure gives every website the
// defaults, as it would for a single website.
template <class T>
boost::asio::awaitable<void> fetch_website_settings(T& value, platform::redis::Client& client) {
  std::vector<std::string> keys = website_store_keys(value);
  if (keys.empty()) co_return;
  auto stored = co_await platform::uncancellable(client.mget(keys));
  if (stored) {
    fill_website_settings(value, *stored);
  } else {
    fill_website_settings(value, {});
  }
}

// The store keys of the websites of a reply transcoded through a record type that holds
// websites, in the order of their holes.
std::vector<std::string> hole_store_keys(const platform::json::Transcoded& reply);

// The transcoded reply with the i-th hole filled with the load-balancer settings of
// stored[i] (the defaults where stored has no entry or an unreadable one).
std::string fill_website_holes(const platform::json::Transcoded& reply,
                               std::span<const std::optional<std::string>> stored);

// Decodes json as T through the records' decode hooks, then completes the websites inside
// it from the store. Fails only when json is not a T.
template <class T>
boost::asio::awaitable<platform::Result<T>> decode_with_settings(std::string_view json,
                                                                 platform::redis::Client& client) {
  auto value = platform::json::decode<T>(json);
  if (!value) co_return value.error();
  co_await fetch_website_settings(*value, client);
  co_return std::move(*value);
}

// json re-encoded through T, with the websites inside completed from the store: what
// encode(decode_with_settings<T>(json)) gives. Made in one pass when T can be transcoded and
// json is plain enough; through the records otherwise. Fails only when json is not a T.
template <class T>
boost::asio::awaitable<platform::Result<std::string>> reencode_with_settings(
    std::string_view json, platform::redis::Client& client) {
  if constexpr (platform::json::transcodable<T>) {
    if (auto reply = platform::json::transcode<T>(json)) {
      if (reply->keys.empty()) co_return std::move(reply->text);
      std::vector<std::string> keys = hole_store_keys(*reply);
      std::vector<std::optional<std::string>> stored;
      if (!keys.empty()) {
        // A store failure gives every website the defaults, as on the record path.
        auto fetched = co_await platform::uncancellable(client.mget(keys));
        if (fetched) stored = std::move(*fetched);
      }
      co_return fill_website_holes(*reply, stored);
    }
  }
  auto value = co_await decode_with_settings<T>(json, client);
  if (!value) co_return value.error();
  co_return platform::json::encode(*value, json.size());
}

}  // namespace zenfa::model

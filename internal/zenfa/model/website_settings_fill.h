// Decoding API replies that hold websites (alone, in lists, in servers, in users' and
// devices' servers): every website gets the load-balancer settings stored for its domain,
// all fetched in one store round trip.
//
//   auto servers = co_await decode_with_settings<std::vector<Server>>(body, client);
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quillstead/website.h"
#include "internal/zenfa/model/settings_mapping.h"
#include "internal/zenfa/model/website.h"
#include "platform/asio/turns.h"
#include "platform/asio/uncancellable.h"
#include "platform/error/error.h"
#include "platform/json/in_turns.h"
#include "platform/json/json.h"
#include "platform/json/transcode.h"
#include "platform/redis/client.h"

namespace zenfa::model {

// The websites inside value, in the order visit() finds them.
template <class T>
std::vector<Website*> websites_in(T& value) {
  std::vector<Website*> websites;
  platform::json::visit<Website>(value, [&](Website& w) { websites.push_back(&w); });
  return websites;
}

// Appends the store keys of websites to keys.
void add_store_keys(std::span<Website* const> websites, std::vector<std::string>& keys);

// Gives websites[k] the settings of stored[first + k], the text stored under its key (nullopt
// when none); the defaults where stored has no entry or an unreadable one.
void fill_settings(std::span<Website* const> websites, std::size_t first,
                   std::span<const std::optional<std::string>> stored);

// How many keys one MGET asks for. The stored records of many websites are fetched by MGETs
// of this many keys, one after the other: a command or reply of hundreds of thousands of keys
// would take tens of milliseconds to write or read on the serving thread, while one of this
// many takes about one. A reply of up to this many websites still costs one round trip.
inline constexpr std::size_t kKeysPerFetch = 4096;

// The texts stored under keys (nullopt where none), by MGETs of kKeysPerFetch keys, each run
// to its end even if the caller is cancelled; an error if one of them fails.
boost::asio::awaitable<platform::Result<std::vector<std::optional<std::string>>>> fetch_stored(
    std::span<const std::string> keys, platform::redis::Client& client);

// How many websites a step of the coroutines below takes in hand: their keys made, or their
// settings read from the stored text and filled in (about a microsecond each: the fill of
// BM_HoleKeysAndFill in bench/steps does the same per hole).
inline constexpr std::size_t kWebsitesPerStep = 256;

// The store keys of the websites inside value, in the order fill_website_settings takes them.
template <class T>
std::vector<std::string> website_store_keys(T& value) {
  std::vector<std::string> keys;
  add_store_keys(websites_in(value), keys);
  return keys;
}

// Gives the i-th website inside value the settings of stored[i], the text stored under its
// key (nullopt when none); the defaults where stored has no entry or an unreadable one.
template <class T>
void fill_website_settings(T& value, std::span<const std::optional<std::string>> stored) {
  fill_settings(websites_in(value), 0, stored);
}

// Fetches the stored records of every website inside value with one MGET (none when there
// is no website) and fills their settings, kWebsitesPerStep websites a turn. A store failure
// gives every website the defaults, as it would for a single website.
template <class T>
boost::asio::awaitable<void> fetch_website_settings(T& value, platform::redis::Client& client) {
  const std::vector<Website*> websites = websites_in(value);
  if (websites.empty()) co_return;
  const std::span<Website* const> all(websites);
  std::vector<std::string> keys;
  keys.reserve(websites.size());
  for (std::size_t i = 0; i < all.size(); i += kWebsitesPerStep) {
    if (i) co_await platform::yield_turn();
    add_store_keys(all.subspan(i, std::min(kWebsitesPerStep, all.size() - i)), keys);
  }
  auto fetched = co_await fetch_stored(keys, client);
  std::span<const std::optional<std::string>> stored;
  if (fetched) stored = *fetched;
  for (std::size_t i = 0; i < all.size(); i += kWebsitesPerStep) {
    if (i) co_await platform::yield_turn();
    fill_settings(all.subspan(i, std::min(kWebsitesPerStep, all.size() - i)), i, stored);
  }
  co_await platform::json::release_in_turns(std::move(keys));
  if (fetched) co_await platform::json::release_in_turns(std::move(*fetched));
}

// The store keys of the websites of a reply transcoded through a record type that holds
// websites, in the order of their holes.
std::vector<std::string> hole_store_keys(const platform::json::Transcoded& reply);

// The transcoded reply with the i-th hole filled with the load-balancer settings of
// stored[i] (the defaults where stored has no entry or an unreadable one).
std::string fill_website_holes(const platform::json::Transcoded& reply,
                               std::span<const std::optional<std::string>> stored);

// hole_store_keys() in steps of platform::json::kStepBytes of the reply's text.
class HoleStoreKeys {
 public:
  explicit HoleStoreKeys(const platform::json::Transcoded& reply) : reply_(reply) {
    keys_.reserve(reply.keys.size());
  }
  bool step();
  std::vector<std::string> result() && { return std::move(keys_); }

 private:
  const platform::json::Transcoded& reply_;
  std::size_t from_ = 0;
  std::vector<std::string> keys_;
};

// fill_website_holes() in steps of about platform::json::kStepBytes of the filled text.
class HoleFilling {
 public:
  HoleFilling(const platform::json::Transcoded& reply,
              std::span<const std::optional<std::string>> stored);
  bool step();
  std::string result() && { return std::move(filling_.out); }

 private:
  const platform::json::Transcoded& reply_;
  std::span<const std::optional<std::string>> stored_;
  platform::json::Transcoded::Filling filling_;
};

// Decodes json as T through the records' decode hooks, then completes the websites inside
// it from the store. Fails only when json is not a T. Done in turns (platform/asio/turns.h).
template <class T>
boost::asio::awaitable<platform::Result<T>> decode_with_settings(std::string_view json,
                                                                 platform::redis::Client& client) {
  auto value = co_await platform::json::decode_in_turns<T>(json);
  if (!value) co_return value.error();
  co_await fetch_website_settings(*value, client);
  co_return std::move(*value);
}

// json re-encoded through T, with the websites inside completed from the store: what
// encode(decode_with_settings<T>(json)) gives. Made in one pass when T can be transcoded and
// json is plain enough; through the records otherwise. Fails only when json is not a T. Done
// in turns, like decode_with_settings.
template <class T>
boost::asio::awaitable<platform::Result<std::string>> reencode_with_settings(
    std::string_view json, platform::redis::Client& client) {
  if constexpr (platform::json::transcodable<T>) {
    platform::json::Transcoding<T> pass(json);
    co_await platform::in_turns(pass);
    if (auto reply = std::move(pass).result()) {
      if (reply->keys.empty()) co_return std::move(reply->text);
      HoleStoreKeys hole_keys(*reply);
      co_await platform::in_turns(hole_keys);
      std::vector<std::string> keys = std::move(hole_keys).result();
      std::vector<std::optional<std::string>> stored;
      if (!keys.empty()) {
        // A store failure gives every website the defaults, as on the record path.
        auto fetched = co_await fetch_stored(keys, client);
        if (fetched) stored = std::move(*fetched);
      }
      HoleFilling filling(*reply, stored);
      co_await platform::in_turns(filling);
      co_await platform::json::release_in_turns(std::move(keys));
      co_await platform::json::release_in_turns(std::move(stored));
      co_return std::move(filling).result();
    }
  }
  auto value = co_await decode_with_settings<T>(json, client);
  if (!value) co_return value.error();
  std::string text = co_await platform::json::encode_in_turns(*value, json.size());
  co_await platform::json::release_in_turns(std::move(*value));
  co_return text;
}

}  // namespace zenfa::model

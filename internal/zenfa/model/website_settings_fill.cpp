/*
 * Turns websites into store keys, fetches the texts stored under them, and puts load-balancer
 * settings made from those texts into decoded Website records or into the holes of a transcoded
 * reply. Both routes match keys and texts by position alone, so settings must be filled in the
 * same order in which the keys were made. HoleStoreKeys and HoleFilling do the hole route in
 * steps, and the plain functions run them to the end in one go.
 */
#include "internal/zenfa/model/website_settings_fill.h"

#include <algorithm>
#include <iterator>

namespace zenfa::model {

namespace {

const std::optional<std::string> kNone;

// Past the end of stored this gives kNone: with two entries, index 2 reads as nullopt. The result
// is a reference, valid only while the storage behind stored lives.
const std::optional<std::string>& stored_at(std::span<const std::optional<std::string>> stored,
                                            std::size_t i) {
  return i < stored.size() ? stored[i] : kNone;
}

}  // namespace

void add_store_keys(std::span<Website* const> websites, std::vector<std::string>& keys) {
  for (const Website* w : websites) keys.push_back(quillstead::store_key(w->Domain));
}

void fill_settings(std::span<Website* const> websites, std::size_t first,
                   std::span<const std::optional<std::string>> stored) {
  for (std::size_t k = 0; k < websites.size(); ++k) {
    Website& w = *websites[k];
    if (!w.Settings) w.Settings.emplace();
    // With first = 256, websites[3] takes stored[259].
    w.Settings->Loadbalancer = load_balancer_settings_from_stored(stored_at(stored, first + k));
  }
}

boost::asio::awaitable<platform::Result<std::vector<std::optional<std::string>>>> fetch_stored(
    std::span<const std::string> keys, platform::redis::Client& client) {
  // An empty key list would take this path too, so callers test for one first. 5000 keys go below
  // instead, as MGETs of 4096 and 904.
  if (keys.size() <= kKeysPerFetch) co_return co_await platform::uncancellable(client.mget(keys));
  std::vector<std::optional<std::string>> stored;
  stored.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); i += kKeysPerFetch) {
    auto part = co_await platform::uncancellable(
        client.mget(keys.subspan(i, std::min(kKeysPerFetch, keys.size() - i))));
    if (!part) co_return part.error();
    std::move(part->begin(), part->end(), std::back_inserter(stored));
  }
  co_return stored;
}

bool HoleStoreKeys::step() {
  return reply_.hole_keys_step(
      from_, [&](std::string_view domain) { keys_.push_back(quillstead::store_key(domain)); },
      platform::json::kStepBytes);
}

std::vector<std::string> hole_store_keys(const platform::json::Transcoded& reply) {
  HoleStoreKeys keys(reply);
  while (!keys.step()) {
  }
  // result() moves the keys out, so it comes once, after step() has returned true.
  return std::move(keys).result();
}

// Load-balancer settings take about 300 bytes as text.
HoleFilling::HoleFilling(const platform::json::Transcoded& reply,
                         std::span<const std::optional<std::string>> stored)
    : reply_(reply), stored_(stored) {
  filling_.out.reserve(reply.text.size() + reply.keys.size() * 320);
}

bool HoleFilling::step() {
  return reply_.fill_step(
      filling_,
      [&](std::size_t i, std::string& out) {
        platform::json::encode_to(out, load_balancer_settings_from_stored(stored_at(stored_, i)));
      },
      platform::json::kStepBytes);
}

std::string fill_website_holes(const platform::json::Transcoded& reply,
                               std::span<const std::optional<std::string>> stored) {
  HoleFilling filling(reply, stored);
  while (!filling.step()) {
  }
  return std::move(filling).result();
}

}  // namespace zenfa::model

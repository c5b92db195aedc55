// The ODS website record: how a website is stored for the frontend nodes, one JSON document
// per domain under "ic:domain:<domain>", read with Load and written with a versioned Save.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace platform::redis {
class Client;
}

namespace quillstead {

// The certificate of a stored website.
struct Certificate {
  std::string Issuer;
  std::string Public;
  std::string Private;
  std::string CSR;
  std::int64_t LastUpdated = 0;  // Unix seconds when taken over from API data

  friend bool operator==(const Certificate&, const Certificate&) = default;
};

struct Website {
  std::string Name;
  std::optional<std::vector<std::string>> Subdomains;
  std::optional<std::vector<std::string>> Upstreams;
  std::optional<std::map<std::string, std::string>> Options;
  std::string Status;
  std::optional<quillstead::Certificate> Certificate;
  std::optional<std::vector<std::string>> VXnodes;
  std::optional<std::vector<std::string>> EarlyHintsURIs;  // owned by the frontend nodes
  std::uint64_t Version = 0;
  std::string IntState;
  std::string UserId;
  std::string IPv4;  // never in JSON
  std::string IPv6;  // never in JSON

  // Writes a copy of this record with Version + 1 and queues Name on "website_queue", in one
  // transaction, unless the stored record is newer than this one (then it succeeds without
  // writing). Optimistic: a concurrent write makes it re-read and retry, up to 10 attempts.
  // Runs to the end even when the awaiting request is cancelled (see uncancellable.h).
  boost::asio::awaitable<platform::Error> Save(platform::redis::Client& client) const;

  friend bool operator==(const Website&, const Website&) = default;
};

// How a Save ended: the record written, a newer one found stored (nothing written, no
// error), or an error.
enum class SaveOutcome { written, stale_version, failed };

// Told of every Save's end, with the attempts beyond the first (after concurrent changes),
// on the saving thread; for metrics. Set it before serving, or never; it must not block.
void observe_saves(std::function<void(SaveOutcome outcome, int retries)> observer);

// "ic:domain:" followed by the domain exactly as given.
std::string store_key(std::string_view domain);

// The stored record of domain; errc::nil ("redis: nil") when there is none. A record stored
// as "paused" comes back "online".
boost::asio::awaitable<platform::Result<Website>> Load(std::string_view domain,
                                                       platform::redis::Client& client);

// The decode hook: an empty "int_state" takes the "status".
void fill_int_state(Website& w);

}  // namespace quillstead

template <>
inline constexpr auto platform::json::fields<quillstead::Certificate> = platform::json::field_list(
    platform::json::field("issuer", &quillstead::Certificate::Issuer),
    platform::json::field("public", &quillstead::Certificate::Public),
    platform::json::field("private", &quillstead::Certificate::Private),
    platform::json::field("csr", &quillstead::Certificate::CSR),
    platform::json::field("last_updated", &quillstead::Certificate::LastUpdated));

template <>
inline constexpr auto platform::json::fields<quillstead::Website> = platform::json::field_list(
    platform::json::field("domain", &quillstead::Website::Name),
    platform::json::field("subdomains", &quillstead::Website::Subdomains),
    platform::json::field("upstreams", &quillstead::Website::Upstreams),
    platform::json::field("options", &quillstead::Website::Options),
    platform::json::field("status", &quillstead::Website::Status),
    platform::json::field("certificate", &quillstead::Website::Certificate),
    platform::json::field("servers", &quillstead::Website::VXnodes),
    platform::json::field("early_hints_uris", &quillstead::Website::EarlyHintsURIs),
    platform::json::field("version", &quillstead::Website::Version),
    platform::json::field("int_state", &quillstead::Website::IntState),
    platform::json::field("user_id", &quillstead::Website::UserId, platform::json::omit_empty));

template <>
inline constexpr auto platform::json::decode_hook<quillstead::Website> =
    platform::json::after_decode<quillstead::Website>(quillstead::fill_int_state);

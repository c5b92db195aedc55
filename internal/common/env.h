// Accessors of the environment variables that configure the gateway.
// A variable set to the empty string counts as unset.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// The upstream base URL used when VANTORIX_URL is unset or empty.
inline constexpr std::string_view DefaultVantorixURL = "https://mgmt.vantorix.test/";

// The value of a variable, or empty when unset.
std::string get_env(const char* name);

// The listen address used when ZENFA_LISTEN is unset or empty: every local address.
inline constexpr std::string_view DefaultListen = ":8080";

std::string listen_address();  // ZENFA_LISTEN, or DefaultListen
std::string VantorixURL();     // VANTORIX_URL, or DefaultVantorixURL
std::string VantorixCA();      // VANTORIX_URL_CA
std::string VantorixKey();     // VANTORIX_URL_KEY
std::string VantorixCert();    // VANTORIX_URL_CERT

// A setting in whole seconds (0 and up; 0 turns the thing off): `fallback` when unset or
// empty, none when the value is not such a number.
std::optional<std::chrono::seconds> seconds_from_env(const char* name,
                                                     std::chrono::seconds fallback);

// Client time-outs of the listener, in seconds (0 turns each off).
inline constexpr std::chrono::seconds DefaultHeaderTimeout{60};  // ZENFA_HEADER_TIMEOUT
inline constexpr std::chrono::seconds DefaultIdleTimeout{120};   // ZENFA_IDLE_TIMEOUT

// How long a drain (on SIGTERM or SIGINT) waits for the requests in flight; 0 does not wait.
inline constexpr std::chrono::seconds DefaultDrainTimeout{30};  // ZENFA_DRAIN_TIMEOUT

// "on" or "off": `fallback` when unset or empty, none for any other value.
std::optional<bool> on_off_from_env(const char* name, bool fallback);

// A count (0 and up): `fallback` when unset or empty, none when the value is not such a
// number.
std::optional<std::size_t> count_from_env(const char* name, std::size_t fallback);

// A size in bytes (1 and up): `fallback` when unset or empty, none when the value is not
// such a number.
std::optional<std::uint64_t> bytes_from_env(const char* name, std::uint64_t fallback);

// The largest JSON request body the gateway reads itself, and the largest upstream reply
// (after inflating) it reads to filter it or to hand it to a hook.
inline constexpr std::uint64_t DefaultMaxJSONBody = 10 << 20;       // ZENFA_MAX_JSON_BODY
inline constexpr std::uint64_t DefaultMaxFilteredReply = 64 << 20;  // ZENFA_MAX_FILTERED_REPLY

// Reuse of upstream connections.
inline constexpr bool DefaultUpstreamKeepAlive = true;     // ZENFA_UPSTREAM_KEEPALIVE
inline constexpr std::size_t DefaultUpstreamMaxIdle = 64;  // ZENFA_UPSTREAM_MAX_IDLE
inline constexpr std::chrono::seconds DefaultUpstreamIdleTimeout{
    90};  // ZENFA_UPSTREAM_IDLE_TIMEOUT

// The access key held in memory, kept exact by the store's invalidations.
inline constexpr bool DefaultAuthCache = false;  // ZENFA_AUTH_CACHE

}  // namespace common

/*
 * Reads the process's settings from environment variables, afresh on each call. Every reader goes
 * through `get_env`, where unset and empty look the same, so an empty variable selects the
 * default. The parsing readers return nullopt for text they can't accept, which leaves it to the
 * caller to report the bad value rather than run on a default.
 */
#include "internal/common/env.h"

#include <charconv>
#include <cstdlib>

namespace common {

std::string get_env(const char* name) {
  // getenv gives null for an unset name, from which a std::string must not be built.
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string listen_address() {
  std::string value = get_env("ZENFA_LISTEN");
  return value.empty() ? std::string(DefaultListen) : value;
}

std::string VantorixURL() {
  std::string value = get_env("VANTORIX_URL");
  return value.empty() ? std::string(DefaultVantorixURL) : value;
}

std::string VantorixCA() { return get_env("VANTORIX_URL_CA"); }
std::string VantorixKey() { return get_env("VANTORIX_URL_KEY"); }
std::string VantorixCert() { return get_env("VANTORIX_URL_CERT"); }

}  // namespace common

namespace common {

std::optional<std::chrono::seconds> seconds_from_env(const char* name,
                                                     std::chrono::seconds fallback) {
  std::string value = get_env(name);
  if (value.empty()) return fallback;
  // Up to 2^31 - 1: a deadline that far ahead still fits the clock.
  std::int32_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole text has to be the number: "30s" parses as 30 but stops before the s and is refused.
  // Zero is accepted.
  if (ec != std::errc() || end != value.data() + value.size() || n < 0) return std::nullopt;
  return std::chrono::seconds(n);
}

std::optional<bool> on_off_from_env(const char* name, bool fallback) {
  std::string value = get_env(name);
  if (value.empty()) return fallback;
  if (value == "on") return true;
  if (value == "off") return false;
  // The match is exact, so "ON" and "true" end here.
  return std::nullopt;
}

std::optional<std::size_t> count_from_env(const char* name, std::size_t fallback) {
  std::string value = get_env(name);
  if (value.empty()) return fallback;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Zero passes, while "-1" and 4294967296, one past the 32-bit range, are refused.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> bytes_from_env(const char* name, std::uint64_t fallback) {
  std::string value = get_env(name);
  if (value.empty()) return fallback;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Unlike a count, a size of zero is refused.
  if (ec != std::errc() || end != value.data() + value.size() || n == 0) return std::nullopt;
  return n;
}

}  // namespace common

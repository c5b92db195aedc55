// Small records for the JSON tests: a server with nested websites, and a website whose
// decode hook works like the gateway's (fresh decode, then a fix-up).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace fixture {

struct Settings {
  std::optional<std::map<std::string, bool>> Rulesets;
  std::optional<std::map<std::string, std::string>> Rules;
  platform::json::Raw CustomRules;
};

struct Website {
  std::string Domain;
  std::optional<std::vector<std::string>> Ip;
  std::string Status;
  std::optional<fixture::Settings> Settings;
};

struct Server {
  std::string Id;
  std::optional<std::vector<std::string>> Ip;
  std::string Name;
  std::int64_t Priority = 0;
  std::uint64_t Version = 0;
  double Weight = 0;
  bool Enabled = false;
  std::optional<std::vector<fixture::Website>> Website;
};

// Like the stored website record: IntState falls back to Status after every decode.
struct Stored {
  std::string Status;
  std::string IntState;
  std::vector<std::string> Seen;  // not in the table: shows that fresh resets it
};

struct Misc {
  std::map<std::string, std::int64_t> Counts;
  std::optional<std::string> Note;
  std::vector<std::int32_t> Small;
  platform::json::Any Extra;
  float Ratio = 0;
};

}  // namespace fixture

namespace json = platform::json;

template <>
inline constexpr auto json::fields<fixture::Settings> = json::field_list(
    json::field("rulesets", &fixture::Settings::Rulesets),
    json::field("rules", &fixture::Settings::Rules),
    json::field("custom_rules", &fixture::Settings::CustomRules, json::omit_empty));

template <>
inline constexpr auto json::fields<fixture::Website> =
    json::field_list(json::field("domain", &fixture::Website::Domain, json::omit_empty),
                     json::field("ip", &fixture::Website::Ip),
                     json::field("status", &fixture::Website::Status, json::omit_empty),
                     json::field("settings", &fixture::Website::Settings, json::omit_empty));

template <>
inline constexpr auto json::fields<fixture::Server> = json::field_list(
    json::field("id", &fixture::Server::Id), json::field("ip", &fixture::Server::Ip),
    json::field("name", &fixture::Server::Name, json::omit_empty),
    json::field("priority", &fixture::Server::Priority, json::omit_empty),
    json::field("version", &fixture::Server::Version, json::omit_empty),
    json::field("weight", &fixture::Server::Weight, json::omit_empty),
    json::field("enabled", &fixture::Server::Enabled, json::omit_empty),
    json::field("website", &fixture::Server::Website, json::omit_empty));

template <>
inline constexpr auto json::fields<fixture::Stored> =
    json::field_list(json::field("status", &fixture::Stored::Status),
                     json::field("int_state", &fixture::Stored::IntState));

template <>
inline constexpr auto json::decode_hook<fixture::Stored> = json::after_decode<fixture::Stored>(
    [](fixture::Stored& s) {
      if (s.IntState.empty()) s.IntState = s.Status;
    },
    json::fresh);

template <>
inline constexpr auto json::fields<fixture::Misc> =
    json::field_list(json::field("counts", &fixture::Misc::Counts),
                     json::field("kind", &fixture::Misc::Note, json::omit_empty),
                     json::field("small", &fixture::Misc::Small),
                     json::field("extra", &fixture::Misc::Extra, json::omit_empty),
                     json::field("ratio", &fixture::Misc::Ratio, json::omit_empty));

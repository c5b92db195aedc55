// The API's user record: an account with its servers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/zenfa/model/server.h"
#include "platform/json/json.h"

namespace zenfa::model {

struct User {
  std::string Id;
  std::string Email;
  std::string ApiKey;
  std::optional<std::vector<std::string>> Tag;
  // Qualified because the member's own name hides the type model::Server inside this struct.
  std::optional<std::vector<model::Server>> Server;

  // Covers the API key and the whole tree of servers and websites, in list order.
  friend bool operator==(const User&, const User&) = default;
};

}  // namespace zenfa::model

// "server" has no omit_empty, unlike "tag", so the key is written even for a user without servers.
template <>
inline constexpr auto platform::json::fields<zenfa::model::User> = platform::json::field_list(
    platform::json::field("id", &zenfa::model::User::Id),
    platform::json::field("email", &zenfa::model::User::Email, platform::json::omit_empty),
    platform::json::field("api_key", &zenfa::model::User::ApiKey, platform::json::omit_empty),
    platform::json::field("tag", &zenfa::model::User::Tag, platform::json::omit_empty),
    platform::json::field("server", &zenfa::model::User::Server));

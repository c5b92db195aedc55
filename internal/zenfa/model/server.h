// The API's server record: a machine of a user, with the websites it carries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/zenfa/model/website.h"
#include "platform/json/json.h"

namespace zenfa::model {

struct Server {
  std::string Id;
  std::string UserId;
  std::optional<std::vector<std::string>> Ip;  // absent -> null, empty -> []
  std::string Name;
  std::string Zone;
  std::optional<std::vector<std::string>> Tag;
  // Qualified as model::Website because the member of the same name hides the type within this
  // struct.
  std::optional<std::vector<model::Website>> Website;

  // Reaches down into each website's settings, so two servers that differ in a single
  // load-balancer switch are unequal.
  friend bool operator==(const Server&, const Server&) = default;
};

}  // namespace zenfa::model

// "id", "user_id" and "ip" are written even when empty. An absent Ip therefore shows as null here,
// whereas Device leaves its "ip" key out.
template <>
inline constexpr auto platform::json::fields<zenfa::model::Server> = platform::json::field_list(
    platform::json::field("id", &zenfa::model::Server::Id),
    platform::json::field("user_id", &zenfa::model::Server::UserId),
    platform::json::field("ip", &zenfa::model::Server::Ip),
    platform::json::field("name", &zenfa::model::Server::Name, platform::json::omit_empty),
    platform::json::field("zone", &zenfa::model::Server::Zone, platform::json::omit_empty),
    platform::json::field("tag", &zenfa::model::Server::Tag, platform::json::omit_empty),
    platform::json::field("website", &zenfa::model::Server::Website, platform::json::omit_empty));

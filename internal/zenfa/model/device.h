// The API's device record: a network device of a user, with its servers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/zenfa/model/server.h"
#include "platform/json/json.h"

namespace zenfa::model {

struct Device {
  std::string Id;
  std::string UserId;
  std::string Name;
  std::string Zone;
  // An absent list and an empty one are different states here: they compare unequal.
  std::optional<std::vector<std::string>> Ip;
  std::optional<std::vector<std::string>> Tag;
  // The type is written model::Server because this member, also called Server, hides the plain
  // name inside the struct.
  std::optional<std::vector<model::Server>> Server;

  // Compares nested servers and their websites too; lists must match in order, not just in
  // content.
  friend bool operator==(const Device&, const Device&) = default;
};

}  // namespace zenfa::model

// Only "id" lacks omit_empty, so it is the one key still written when its value is empty.
template <>
inline constexpr auto platform::json::fields<zenfa::model::Device> = platform::json::field_list(
    platform::json::field("id", &zenfa::model::Device::Id),
    platform::json::field("user_id", &zenfa::model::Device::UserId, platform::json::omit_empty),
    platform::json::field("name", &zenfa::model::Device::Name, platform::json::omit_empty),
    platform::json::field("zone", &zenfa::model::Device::Zone, platform::json::omit_empty),
    platform::json::field("ip", &zenfa::model::Device::Ip, platform::json::omit_empty),
    platform::json::field("tag", &zenfa::model::Device::Tag, platform::json::omit_empty),
    platform::json::field("server", &zenfa::model::Device::Server, platform::json::omit_empty));

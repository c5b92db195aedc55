// A website as a client sends it on create and edit: the JSON form of model::Website without
// its decode hook, so that decoding a payload for validation never consults the store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/zenfa/model/website.h"
#include "platform/json/json.h"

namespace zenfa {

struct PayloadWebsite {
  std::string Domain;
  std::optional<std::vector<std::string>> Subdomain;
  std::string UserId;
  std::optional<std::vector<std::string>> Ip;
  std::optional<std::vector<std::string>> Tag;
  std::string Status;
  std::optional<model::WebsiteSettings> Settings;

  friend bool operator==(const PayloadWebsite&, const PayloadWebsite&) = default;
};

}  // namespace zenfa

template <>
inline constexpr auto platform::json::fields<zenfa::PayloadWebsite> =
    zenfa::model::detail::website_fields<zenfa::PayloadWebsite>;

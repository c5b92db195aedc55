// The API's protection components and their features; a feature names one setting of a
// website by its label and carries the value to give it (see features.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/zenfa/model/features.h"
#include "internal/zenfa/model/website.h"
#include "platform/json/json.h"

namespace zenfa::model {

struct ComponentFeature {
  std::string FeatureID;
  std::string Label;
  bool Editable = false;
  std::int64_t Priority = 0;
  std::string DefaultValue;
  std::string ValueType;

  // Sets what the label names on w: the status ("website_status"), a ruleset, a rule group or
  // a load-balancer switch. A label no table knows, or a switch value that is not one of the
  // accepted boolean spellings, leaves w exactly as it was.
  void ApplyToWebsite(Website& w) const;

  friend bool operator==(const ComponentFeature&, const ComponentFeature&) = default;

 private:
  void applyRulesetFeature(Website& w) const;
  void applyRuleFeature(Website& w) const;
  void applyLoadbalancerFeature(Website& w, LoadbalancerSetter set) const;
  void ensureSettings(Website& w) const;
};

struct Component {
  std::string ComponentID;
  std::string Label;
  std::string SKU;
  std::string GroupID;
  std::string GroupLabel;
  std::optional<std::vector<ComponentFeature>> Features;

  friend bool operator==(const Component&, const Component&) = default;
};

// A feature's value read as a boolean: exactly "1", "t", "T", "TRUE", "true", "True" and
// "0", "f", "F", "FALSE", "false", "False"; nullopt for any other text.
std::optional<bool> parse_feature_bool(std::string_view text);

}  // namespace zenfa::model

template <>
inline constexpr auto platform::json::fields<zenfa::model::ComponentFeature> =
    platform::json::field_list(
        platform::json::field("feature_id", &zenfa::model::ComponentFeature::FeatureID),
        platform::json::field("label", &zenfa::model::ComponentFeature::Label),
        platform::json::field("editable", &zenfa::model::ComponentFeature::Editable),
        platform::json::field("priority", &zenfa::model::ComponentFeature::Priority),
        platform::json::field("defaultValue", &zenfa::model::ComponentFeature::DefaultValue),
        platform::json::field("value_type", &zenfa::model::ComponentFeature::ValueType));

template <>
inline constexpr auto platform::json::fields<zenfa::model::Component> = platform::json::field_list(
    platform::json::field("component_id", &zenfa::model::Component::ComponentID),
    platform::json::field("label", &zenfa::model::Component::Label),
    platform::json::field("sku", &zenfa::model::Component::SKU),
    platform::json::field("group_id", &zenfa::model::Component::GroupID),
    platform::json::field("group_label", &zenfa::model::Component::GroupLabel),
    platform::json::field("features", &zenfa::model::Component::Features));

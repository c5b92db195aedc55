/*
 * Applies one component feature to a website: the label picks the target through the tables of
 * features.h, and the default value goes into the status, a ruleset switch, a rule text or a
 * load-balancer switch. A label found nowhere changes nothing. Settings and the parts inside them
 * are created only when absent, so other entries already there survive, while the feature's own
 * entry is overwritten.
 */
#include "internal/zenfa/model/component.h"

namespace zenfa::model {

// Only these exact spellings count: "True" is true, but "tRUE", "yes" and "" give nullopt, on
// which the callers leave the website untouched.
std::optional<bool> parse_feature_bool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

void ComponentFeature::ApplyToWebsite(Website& w) const {
  if (Label == kWebsiteStatusFeature) {
    w.Status = DefaultValue;
  } else if (availableRulesetsFeatures.contains(Label)) {
    applyRulesetFeature(w);
  } else if (availableRulesFeatures.contains(Label)) {
    applyRuleFeature(w);
  } else if (LoadbalancerSetter set = availableLoadbalancerFeatures.find(Label)) {
    applyLoadbalancerFeature(w, set);
  }
}

void ComponentFeature::applyRulesetFeature(Website& w) const {
  // The value is read first so that a bad one creates nothing.
  std::optional<bool> on = parse_feature_bool(DefaultValue);
  if (!on) return;
  ensureSettings(w);
  if (!w.Settings->Rulesets) w.Settings->Rulesets.emplace();
  (*w.Settings->Rulesets)[Label] = *on;
}

void ComponentFeature::applyRuleFeature(Website& w) const {
  ensureSettings(w);
  if (!w.Settings->Rules) w.Settings->Rules.emplace();
  (*w.Settings->Rules)[Label] = DefaultValue;
}

void ComponentFeature::applyLoadbalancerFeature(Website& w, LoadbalancerSetter set) const {
  std::optional<bool> on = parse_feature_bool(DefaultValue);
  if (!on) return;
  ensureSettings(w);
  if (!w.Settings->Loadbalancer) w.Settings->Loadbalancer.emplace();
  set(*w.Settings->Loadbalancer, *on);
}

void ComponentFeature::ensureSettings(Website& w) const {
  if (!w.Settings) w.Settings.emplace();
}

}  // namespace zenfa::model

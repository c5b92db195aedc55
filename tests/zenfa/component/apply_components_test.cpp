// Choosing, per feature id, which of the components' features is applied to a website.
#include "internal/zenfa/component/apply_components.h"

#include <gtest/gtest.h>

#include <vector>

namespace zenfa::component {
namespace {

using model::Component;
using model::ComponentFeature;

// A feature that writes its value as the website's status, so the status shows the winner.
ComponentFeature status(std::string id, std::int64_t priority, std::string value) {
  ComponentFeature f;
  f.FeatureID = std::move(id);
  f.Label = "website_status";
  f.Priority = priority;
  f.DefaultValue = std::move(value);
  return f;
}

// Leaves every field but the feature list at its default, so the rows differ in features,
// priorities and order alone.
Component with(std::vector<ComponentFeature> features) {
  Component c;
  c.Features = std::move(features);
  return c;
}

// The winner is picked over the whole component list, not per component. In the equal-priority row
// a 3 meets a 3 and "first" stays, so a later feature must be strictly greater to replace the one
// held; a >= there would let "second" win.
TEST(ApplyComponents, HighestPriorityPerFeatureIdWins) {
  struct Case {
    const char* what;
    std::vector<Component> components;
    std::string status;  // the website starts as "start"
  };
  const Case cases[] = {
      {"no components", {}, "start"},
      {"no features", {Component{}, with({})}, "start"},
      {"higher priority later",
       {with({status("f1", 1, "low")}), with({status("f1", 5, "high")})},
       "high"},
      {"higher priority first",
       {with({status("f1", 5, "high")}), with({status("f1", 1, "low")})},
       "high"},
      {"equal priority: first met",
       {with({status("f1", 3, "first")}), with({status("f1", 3, "second")})},
       "first"},
      {"within one component",
       {with({status("f1", 0, "a"), status("f1", 2, "b"), status("f1", 1, "c")})},
       "b"},
      {"signed priorities",
       {with({status("f1", -5, "minus5"), status("f1", -1, "minus1")})},
       "minus1"},
      {"empty id is a key like any other", {with({status("", 1, "a"), status("", 0, "b")})}, "a"},
  };
  for (const Case& c : cases) {
    model::Website w;
    w.Status = "start";
    EXPECT_FALSE(ApplyComponentsToWebsiteAsSettings(w, c.components)) << c.what;
    EXPECT_EQ(w.Status, c.status) << c.what;
    // A status feature must not create settings as a side effect: the website had none before the
    // call and has none after, in every row.
    EXPECT_FALSE(w.Settings) << c.what;
  }
}

TEST(ApplyComponents, EveryWinningIdIsApplied) {
  ComponentFeature ruleset = status("r", 0, "1");
  ruleset.Label = "wordpress";
  ComponentFeature rule = status("g", 0, "block");
  rule.Label = "humans";
  ComponentFeature lb = status("l", 0, "true");
  lb.Label = "ddos_protection";
  // Shares the id "l" with the feature above and sits in a later component, so applying features
  // simply as they are met would end with false. Since -1 is below 0, this one must leave no
  // trace.
  ComponentFeature lb_loser = status("l", -1, "false");
  lb_loser.Label = "ddos_protection";

  model::Website w;
  w.Domain = "a.example";
  w.Settings.emplace();
  w.Settings->Loadbalancer.emplace();
  // Set beforehand to show that the existing load-balancer part is edited in place: this switch
  // must still be on once ddos_protection has been applied beside it.
  w.Settings->Loadbalancer->ForceHttps = true;
  std::vector<Component> components{with({ruleset, lb}), with({rule, lb_loser}),
                                    with({status("s", 0, "paused")})};
  ASSERT_FALSE(ApplyComponentsToWebsiteAsSettings(w, components));

  EXPECT_EQ(w.Status, "paused");
  EXPECT_EQ(w.Settings->Rulesets, (std::map<std::string, bool>{{"wordpress", true}}));
  EXPECT_EQ(w.Settings->Rules, (std::map<std::string, std::string>{{"humans", "block"}}));
  model::LoadBalancerSettings want;
  want.ForceHttps = true;
  want.DdosProtection = true;
  EXPECT_EQ(w.Settings->Loadbalancer, want);
}

}  // namespace
}  // namespace zenfa::component

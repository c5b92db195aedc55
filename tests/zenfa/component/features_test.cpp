// The feature tables and what one feature does to a website.
#include <gtest/gtest.h>

#include <set>

#include "internal/zenfa/model/component.h"
#include "internal/zenfa/model/features.h"
#include "internal/zenfa/model/payload_website.h"

namespace zenfa::model {
namespace {

namespace json = platform::json;

// A website as the JSON describes it, load-balancer part included (no store involved): read
// through the website form without the decode hook.
Website website(std::string_view text) {
  auto payload = json::decode<zenfa::PayloadWebsite>(text);
  EXPECT_TRUE(payload) << text;
  // Members are filled by position, so this order has to follow Website's own. Going through
  // PayloadWebsite keeps the load-balancer part as the text gives it, which the expected texts
  // below rely on.
  return Website{payload->Domain, payload->Subdomain, payload->UserId,  payload->Ip,
                 payload->Tag,    payload->Status,    payload->Settings};
}

TEST(FeatureTables, HoldExactlyTheKnownLabels) {
  auto names = [](const auto& table) {
    return std::set<std::string_view>(table.names.begin(), table.names.end());
  };
  EXPECT_EQ(names(availableRulesetsFeatures),
            (std::set<std::string_view>{"bitrix", "wordpress", "cpanel", "drupal", "dokuwiki",
                                        "xenforo", "nextcloud", "prestashop", "joomla"}));
  EXPECT_EQ(names(availableRulesFeatures),
            (std::set<std::string_view>{
                "search_engines", "social_networks", "services_and_payments", "humans",
                "security_issues", "content_scrapers", "emulated_humans", "suspicious_behaviour"}));

  // Each load-balancer setter writes its own field and no other.
  const std::map<std::string_view, bool LoadBalancerSettings::*> field_of = {
      {"enable_http3", &LoadBalancerSettings::EnableHttp3},
      {"force_https", &LoadBalancerSettings::ForceHttps},
      {"cache_static_files", &LoadBalancerSettings::CacheStaticFiles},
      {"cache_dynamic_pages", &LoadBalancerSettings::CacheDynamicPages},
      {"ddos_protection", &LoadBalancerSettings::DdosProtection},
      {"ddos_protection_advanced", &LoadBalancerSettings::DdosProtectionAdvanced},
      {"early_hints", &LoadBalancerSettings::EarlyHints},
  };
  // Equal sizes, together with the lookup of each table label below, tie the setters to field_of
  // in both directions: a label gone from the table fails here, an unknown one fails in the loop.
  ASSERT_EQ(availableLoadbalancerFeatures.entries.size(), field_of.size());
  for (const auto& [label, setter] : availableLoadbalancerFeatures.entries) {
    ASSERT_TRUE(field_of.contains(label)) << label;
    // Both start from a default part on each turn. The whole struct is compared, so a setter that
    // also touched a neighbouring field would fail even though its own field is right; the call
    // with false then has to bring back the default state.
    LoadBalancerSettings got, want;
    setter(got, true);
    want.*field_of.at(label) = true;
    EXPECT_EQ(got, want) << label;
    setter(got, false);
    EXPECT_EQ(got, LoadBalancerSettings{}) << label;
  }

  // Labels that none of the three tables may hold: website_status, which is applied without a
  // table; load-balancer settings with no feature of their own, such as certs_issuer; names in
  // other letter case; and the empty label.
  for (std::string_view label :
       {"website_status", "upstreams_use_https", "vantorix_protection", "force_subdomains_redirect",
        "certs_issuer", "webhook", "WordPress", "Force_https", ""}) {
    EXPECT_FALSE(availableRulesetsFeatures.contains(label)) << label;
    EXPECT_FALSE(availableRulesFeatures.contains(label)) << label;
    EXPECT_EQ(availableLoadbalancerFeatures.find(label), nullptr) << label;
  }
  // Two loops cover the three pairs of tables: rulesets against rules and load balancer here,
  // rules against load balancer next. Without overlap, the order in which the tables are searched
  // cannot change what a label does.
  for (std::string_view label : availableRulesetsFeatures.names) {
    EXPECT_FALSE(availableRulesFeatures.contains(label)) << label;
    EXPECT_EQ(availableLoadbalancerFeatures.find(label), nullptr) << label;
  }
  for (std::string_view label : availableRulesFeatures.names) {
    EXPECT_EQ(availableLoadbalancerFeatures.find(label), nullptr) << label;
  }
}

TEST(FeatureBool, TwelveSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(parse_feature_bool(t), true) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(parse_feature_bool(f), false) << f;
  }
  // Near misses give nullopt rather than false, which lets a caller tell an unreadable value from
  // an off. Nothing is trimmed or folded: " true" and "tRUE" fail, and so does "01", though as a
  // number it equals one.
  for (const char* other : {"", "yes", "no", "on", "tRUE", "fALSE", " true", "true ", "01", "2"}) {
    EXPECT_EQ(parse_feature_bool(other), std::nullopt) << other;
  }
}

TEST(ApplyToWebsite, SetsWhatTheLabelNames) {
  struct Case {
    const char* label;
    const char* value;
    const char* before;
    const char* after;  // the website's JSON after; before when the feature does nothing
  };
  const std::string all_off =
      R"({"upstreams_use_https":false,"enable_http3":false,"force_https":false,)"
      R"("cache_static_files":false,"cache_dynamic_pages":false,"ddos_protection":false,)"
      R"("ddos_protection_advanced":false,"vantorix_protection":false,"certs_issuer":"",)"
      R"("force_subdomains_redirect":false,"early_hints":false,"webhook":""})";
  const std::string lb_before =
      R"({"settings":{"loadbalancer":{"cache_static_files":true,"webhook":"w",)"
      R"("certificate":{"issuer":"i","public":"p","private":"k"}}}})";
  // Next to lb_before the one change of value is force_https; the other added keys are defaults
  // that encoding writes out.
  const std::string lb_after =
      R"({"subdomain":null,"ip":null,"tag":null,"settings":{"rulesets":null,"rules":null,)"
      R"("loadbalancer":{"upstreams_use_https":false,"enable_http3":false,"force_https":true,)"
      R"("cache_static_files":true,"cache_dynamic_pages":false,"ddos_protection":false,)"
      R"("ddos_protection_advanced":false,"vantorix_protection":false,"certs_issuer":"",)"
      R"("force_subdomains_redirect":false,"early_hints":false,"webhook":"w",)"
      R"("certificate":{"issuer":"i","public":"p","private":"k"}}}})";
  // An off value still creates the part: force_https=0 on an empty website yields a load-balancer
  // part with everything off. An unreadable value creates nothing, as the row wordpress=yes shows
  // by leaving {} as it was.
  const std::string lb_created =
      R"({"subdomain":null,"ip":null,"tag":null,"settings":{"rulesets":null,"rules":null,)"
      R"("loadbalancer":)" +
      all_off + "}}";
  // The rule "bots" has no feature label, yet it must survive when "humans" is overwritten with an
  // empty text. That empty value is stored as such and not treated as a removal.
  const std::string with_rules = R"({"settings":{"rules":{"humans":"allow","bots":"x"}}})";
  const Case cases[] = {
      {"website_status", "paused", "{}",
       R"({"subdomain":null,"ip":null,"tag":null,"status":"paused"})"},
      {"website_status", "", R"({"status":"online"})",
       R"({"subdomain":null,"ip":null,"tag":null})"},
      {"website_status", "1", R"({"status":"online"})",
       R"({"subdomain":null,"ip":null,"tag":null,"status":"1"})"},
      {"wordpress", "True", "{}",
       R"({"subdomain":null,"ip":null,"tag":null,"settings":{"rulesets":{"wordpress":true},)"
       R"("rules":null}})"},
      {"wordpress", "yes", "{}", "{}"},
      {"joomla", "F", R"({"settings":{"rulesets":{"joomla":true,"drupal":true}}})",
       R"({"subdomain":null,"ip":null,"tag":null,"settings":{"rulesets":{"drupal":true,)"
       R"("joomla":false},"rules":null}})"},
      {"humans", "block", "{}",
       R"({"subdomain":null,"ip":null,"tag":null,"settings":{"rulesets":null,)"
       R"("rules":{"humans":"block"}}})"},
      {"humans", "", with_rules.c_str(),
       R"({"subdomain":null,"ip":null,"tag":null,"settings":{"rulesets":null,)"
       R"("rules":{"bots":"x","humans":""}}})"},
      {"force_https", "0", "{}", lb_created.c_str()},
      {"force_https", "1", lb_before.c_str(), lb_after.c_str()},
      {"early_hints", "maybe", lb_before.c_str(), lb_before.c_str()},
      {"WordPress", "1", "{}", "{}"},
      {"upstreams_use_https", "1", lb_before.c_str(), lb_before.c_str()},
      {"vantorix_protection", "1", "{}", "{}"},
      {"force_subdomains_redirect", "1", "{}", "{}"},
  };
  for (const Case& c : cases) {
    Website w = website(c.before);
    ComponentFeature f;
    f.Label = c.label;
    f.DefaultValue = c.value;
    f.ApplyToWebsite(w);
    // Both sides are encoded again, so the rows may give short texts: an expected "{}" is compared
    // in its full form, with subdomain, ip and tag as null. Key order and spacing in the rows
    // don't matter for the same reason.
    EXPECT_EQ(json::encode(w), json::encode(website(c.after))) << c.label << "=" << c.value;
  }
}

}  // namespace
}  // namespace zenfa::model

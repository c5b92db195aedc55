// The labels that component features may carry, and what each one sets on a website:
// rulesets switched on or off, rule groups given a text, load-balancer switches.
// Constant tables, complete before any code runs and never written.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "internal/zenfa/model/website.h"

namespace zenfa::model {

// A set of labels, matched byte for byte.
template <std::size_t N>
struct FeatureNames {
  std::array<std::string_view, N> names;

  constexpr bool contains(std::string_view label) const {
    for (std::string_view n : names) {
      if (n == label) return true;
    }
    return false;
  }
};

// Stores a feature's value into one field of the load-balancer settings.
using LoadbalancerSetter = void (*)(LoadBalancerSettings&, bool);

template <std::size_t N>
struct LoadbalancerFeatures {
  std::array<std::pair<std::string_view, LoadbalancerSetter>, N> entries;

  // The setter of label; null when the label is not a load-balancer feature.
  constexpr LoadbalancerSetter find(std::string_view label) const {
    for (const auto& [name, setter] : entries) {
      if (name == label) return setter;
    }
    return nullptr;
  }
};

// The label that sets the website's status rather than its settings.
inline constexpr std::string_view kWebsiteStatusFeature = "website_status";

inline constexpr FeatureNames<9> availableRulesetsFeatures{{"bitrix", "wordpress", "cpanel",
                                                            "drupal", "dokuwiki", "xenforo",
                                                            "nextcloud", "prestashop", "joomla"}};

inline constexpr FeatureNames<8> availableRulesFeatures{
    {"search_engines", "social_networks", "services_and_payments", "humans", "security_issues",
     "content_scrapers", "emulated_humans", "suspicious_behaviour"}};

// Only these seven switches can be set by a feature; the others (upstreams_use_https,
// vantorix_protection, force_subdomains_redirect, the issuer, the webhook, the certificate)
// stay with the website's owner.
inline constexpr LoadbalancerFeatures<7> availableLoadbalancerFeatures{{{
    {"enable_http3", [](LoadBalancerSettings& s, bool v) { s.EnableHttp3 = v; }},
    {"force_https", [](LoadBalancerSettings& s, bool v) { s.ForceHttps = v; }},
    {"cache_static_files", [](LoadBalancerSettings& s, bool v) { s.CacheStaticFiles = v; }},
    {"cache_dynamic_pages", [](LoadBalancerSettings& s, bool v) { s.CacheDynamicPages = v; }},
    {"ddos_protection", [](LoadBalancerSettings& s, bool v) { s.DdosProtection = v; }},
    {"ddos_protection_advanced",
     [](LoadBalancerSettings& s, bool v) { s.DdosProtectionAdvanced = v; }},
    {"early_hints", [](LoadBalancerSettings& s, bool v) { s.EarlyHints = v; }},
}}};

}  // namespace zenfa::model

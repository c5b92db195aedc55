// The API's website record and its parts (settings, load-balancer settings, certificate), as
// exchanged with API clients and the upstream management API.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/json/transcode.h"

namespace zenfa::model {

struct Certificate {
  std::string Issuer;
  std::string Public;   // the certificate
  std::string Private;  // the private key

  friend bool operator==(const Certificate&, const Certificate&) = default;
};

// Kept by the gateway in the store, never by the upstream (see settings_mapping.h).
struct LoadBalancerSettings {
  bool UpstreamsUseHttps = false;
  bool EnableHttp3 = false;
  bool ForceHttps = false;
  bool CacheStaticFiles = false;
  bool CacheDynamicPages = false;
  bool DdosProtection = false;
  bool DdosProtectionAdvanced = false;
  bool VantorixProtection = false;
  std::string CertsIssuer;  // "letsencrypt", "zerossl", "buypass", "custom" or empty
  bool ForceSubdomainsRedirect = false;
  bool EarlyHints = false;
  std::string Webhook;
  std::optional<model::Certificate> Certificate;

  friend bool operator==(const LoadBalancerSettings&, const LoadBalancerSettings&) = default;
};

struct WebsiteSettings {
  std::optional<std::map<std::string, bool>> Rulesets;
  std::optional<std::map<std::string, std::string>> Rules;
  std::optional<LoadBalancerSettings> Loadbalancer;
  platform::json::Raw CustomRules;

  friend bool operator==(const WebsiteSettings&, const WebsiteSettings&) = default;
};

// A website as the API shows it. Its decode hook starts from an empty record and always gives
// it settings, without a load-balancer part: that part comes from the store, filled in by the
// caller of the decode (website_settings_fill.h), never from the JSON.
struct Website {
  std::string Domain;
  std::optional<std::vector<std::string>> Subdomain;
  std::string UserId;
  std::optional<std::vector<std::string>> Ip;  // upstream addresses
  std::optional<std::vector<std::string>> Tag;
  std::string Status;
  std::optional<WebsiteSettings> Settings;

  friend bool operator==(const Website&, const Website&) = default;
};

// The decode hook of Website: the part that needs no store.
void prepare_decoded_website(Website& w);

// What the decode hook does, as the one-pass filter writes it (platform/json/transcode.h):
// the settings are always there, and their load-balancer part is a hole for the settings
// stored under the website's domain, whatever the JSON said.
struct WebsiteFilterSettings {
  std::optional<std::map<std::string, bool>> Rulesets;
  std::optional<std::map<std::string, std::string>> Rules;
  platform::json::Hole<std::optional<LoadBalancerSettings>> Loadbalancer;
  platform::json::Raw CustomRules;
};
struct WebsiteFilterShape {
  platform::json::HoleKey Domain;
  std::optional<std::vector<std::string>> Subdomain;
  std::string UserId;
  std::optional<std::vector<std::string>> Ip;
  std::optional<std::vector<std::string>> Tag;
  std::string Status;
  platform::json::Present<WebsiteFilterSettings> Settings;
};

}  // namespace zenfa::model

template <>
inline constexpr auto platform::json::fields<zenfa::model::Certificate> =
    platform::json::field_list(platform::json::field("issuer", &zenfa::model::Certificate::Issuer),
                               platform::json::field("public", &zenfa::model::Certificate::Public),
                               platform::json::field("private",
                                                     &zenfa::model::Certificate::Private));

template <>
inline constexpr auto platform::json::fields<zenfa::model::LoadBalancerSettings> =
    platform::json::field_list(
        platform::json::field("upstreams_use_https",
                              &zenfa::model::LoadBalancerSettings::UpstreamsUseHttps),
        platform::json::field("enable_http3", &zenfa::model::LoadBalancerSettings::EnableHttp3),
        platform::json::field("force_https", &zenfa::model::LoadBalancerSettings::ForceHttps),
        platform::json::field("cache_static_files",
                              &zenfa::model::LoadBalancerSettings::CacheStaticFiles),
        platform::json::field("cache_dynamic_pages",
                              &zenfa::model::LoadBalancerSettings::CacheDynamicPages),
        platform::json::field("ddos_protection",
                              &zenfa::model::LoadBalancerSettings::DdosProtection),
        platform::json::field("ddos_protection_advanced",
                              &zenfa::model::LoadBalancerSettings::DdosProtectionAdvanced),
        platform::json::field("vantorix_protection",
                              &zenfa::model::LoadBalancerSettings::VantorixProtection),
        platform::json::field("certs_issuer", &zenfa::model::LoadBalancerSettings::CertsIssuer),
        platform::json::field("force_subdomains_redirect",
                              &zenfa::model::LoadBalancerSettings::ForceSubdomainsRedirect),
        platform::json::field("early_hints", &zenfa::model::LoadBalancerSettings::EarlyHints),
        platform::json::field("webhook", &zenfa::model::LoadBalancerSettings::Webhook),
        platform::json::field("certificate", &zenfa::model::LoadBalancerSettings::Certificate,
                              platform::json::omit_empty));

namespace zenfa::model::detail {
// WebsiteSettings and WebsiteFilterSettings share one JSON form.
template <class S>
inline constexpr auto settings_fields = platform::json::field_list(
    platform::json::field("rulesets", &S::Rulesets), platform::json::field("rules", &S::Rules),
    platform::json::field("loadbalancer", &S::Loadbalancer, platform::json::omit_empty),
    platform::json::field("custom_rules", &S::CustomRules, platform::json::omit_empty));
}  // namespace zenfa::model::detail

template <>
inline constexpr auto platform::json::fields<zenfa::model::WebsiteSettings> =
    zenfa::model::detail::settings_fields<zenfa::model::WebsiteSettings>;
template <>
inline constexpr auto platform::json::fields<zenfa::model::WebsiteFilterSettings> =
    zenfa::model::detail::settings_fields<zenfa::model::WebsiteFilterSettings>;

namespace zenfa::model::detail {
// Website, zenfa::PayloadWebsite and WebsiteFilterShape share one JSON form.
template <class W>
inline constexpr auto website_fields = platform::json::field_list(
    platform::json::field("domain", &W::Domain, platform::json::omit_empty),
    platform::json::field("subdomain", &W::Subdomain),
    platform::json::field("user_id", &W::UserId, platform::json::omit_empty),
    platform::json::field("ip", &W::Ip), platform::json::field("tag", &W::Tag),
    platform::json::field("status", &W::Status, platform::json::omit_empty),
    platform::json::field("settings", &W::Settings, platform::json::omit_empty));
}  // namespace zenfa::model::detail

template <>
inline constexpr auto platform::json::fields<zenfa::model::Website> =
    zenfa::model::detail::website_fields<zenfa::model::Website>;

template <>
inline constexpr auto platform::json::fields<zenfa::model::WebsiteFilterShape> =
    zenfa::model::detail::website_fields<zenfa::model::WebsiteFilterShape>;

template <>
struct platform::json::TranscodeAs<zenfa::model::Website> {
  using type = zenfa::model::WebsiteFilterShape;
};

template <>
inline constexpr auto platform::json::decode_hook<zenfa::model::Website> =
    platform::json::after_decode<zenfa::model::Website>(zenfa::model::prepare_decoded_website,
                                                        platform::json::fresh);

/*
 * Translates load-balancer settings between the API form and the ODS record. Reading starts from a
 * whole record or from its stored text, and both routes end in from_stored_parts, so they agree on
 * the result. Writing builds the option map and, for a new record, adds the certificate. Both
 * directions pair kSwitchMembers with kOptionKeys by index, so a change to the order of one array
 * must be made in the other.
 */
#include "internal/zenfa/model/settings_mapping.h"

#include <array>
#include <chrono>
#include <utility>

#include "platform/asio/uncancellable.h"
#include "platform/redis/client.h"

namespace zenfa::model {
namespace {

namespace asio = boost::asio;

// The switch under each of the first ten option keys.
constexpr std::array<bool LoadBalancerSettings::*, 10> kSwitchMembers{{
    &LoadBalancerSettings::UpstreamsUseHttps,
    &LoadBalancerSettings::EnableHttp3,
    &LoadBalancerSettings::ForceHttps,
    &LoadBalancerSettings::CacheStaticFiles,
    &LoadBalancerSettings::CacheDynamicPages,
    &LoadBalancerSettings::DdosProtection,
    &LoadBalancerSettings::DdosProtectionAdvanced,
    &LoadBalancerSettings::VantorixProtection,
    &LoadBalancerSettings::ForceSubdomainsRedirect,
    &LoadBalancerSettings::EarlyHints,
}};
constexpr std::size_t kIssuerIndex = kSwitchMembers.size();
constexpr std::size_t kWebhookIndex = kIssuerIndex + 1;
// These two checks stop the build when a key is added or removed ahead of the issuer without its
// member. Two switch keys swapped with each other would still pass.
static_assert(kOptionKeys[kIssuerIndex] == kOptionCertsIssuer);
static_assert(kOptionKeys[kWebhookIndex] == kOptionWebhook);

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LoadBalancerSettings default_load_balancer_settings() {
  LoadBalancerSettings s;
  s.ForceHttps = true;
  s.CacheStaticFiles = true;
  s.VantorixProtection = true;
  s.CertsIssuer = "letsencrypt";
  s.ForceSubdomainsRedirect = true;
  return s;
}

std::optional<std::string_view> issuer_code(std::string_view issuer, bool has_certificate) {
  // The two names share a code, so "buypass" does not survive a round trip: it is stored as "0"
  // and read back as "letsencrypt".
  if (issuer == "letsencrypt" || issuer == "buypass") return "0";
  if (issuer == "zerossl") return "1";
  // A certificate matters only once the names above have failed: "letsencrypt" with one still
  // gives "0", while an empty issuer with one gives "3" and reads back as "custom".
  if (issuer == "custom" || has_certificate) return "3";
  return std::nullopt;
}

std::string_view issuer_name(std::string_view code) {
  if (code == "0" || code == "2") return "letsencrypt";
  if (code == "1") return "zerossl";
  if (code == "3") return "custom";
  return "";
}

namespace {

// The settings of a stored record's options and certificate. A switch is on when its value
// is "1"; an absent option reads as an empty value.
LoadBalancerSettings from_stored_parts(const std::optional<StoredOptionValues>& options,
                                       const decltype(quillstead::Website::Certificate)& cert) {
  LoadBalancerSettings s;
  // A readable record without options leaves every switch off. The defaults stand in only when no
  // record could be read.
  if (options) {
    const auto& values = options->values;
    for (std::size_t i = 0; i < kSwitchMembers.size(); ++i) {
      s.*kSwitchMembers[i] = values[i] == kOptionTrue;
    }
    s.CertsIssuer = issuer_name(values[kIssuerIndex]);
    s.Webhook = values[kWebhookIndex];
  }
  if (cert) s.Certificate = Certificate{cert->Issuer, cert->Public, cert->Private};
  return s;
}

// The values under kOptionKeys of a whole record's option map.
std::optional<StoredOptionValues> pick(const decltype(quillstead::Website::Options)& options) {
  if (!options) return std::nullopt;
  StoredOptionValues picked;
  for (std::size_t i = 0; i < kOptionKeys.size(); ++i) {
    auto it = options->find(std::string(kOptionKeys[i]));
    if (it != options->end()) picked.values[i] = it->second;
  }
  return picked;
}

}  // namespace

LoadBalancerSettings load_balancer_settings_from_record(const quillstead::Website& record) {
  return from_stored_parts(pick(record.Options), record.Certificate);
}

LoadBalancerSettings load_balancer_settings_from_stored(const std::optional<std::string>& text) {
  if (!text) return default_load_balancer_settings();
  auto parts = platform::json::decode<StoredOptions>(*text);
  if (!parts) return default_load_balancer_settings();
  return from_stored_parts(parts->Options, parts->Certificate);
}

asio::awaitable<LoadBalancerSettings> GetLocalWebsiteSettings(std::string_view domain,
                                                              platform::redis::Client& client) {
  auto text = co_await platform::uncancellable(client.get(quillstead::store_key(domain)));
  // The reply has two layers. A failed GET ends here; a missing value is passed on as an empty
  // optional, which load_balancer_settings_from_stored turns into the same defaults.
  if (!text) co_return default_load_balancer_settings();
  co_return load_balancer_settings_from_stored(std::move(*text));
}

std::map<std::string, std::string> WebsiteAPISettingsToODSModel(const WebsiteSettings& settings) {
  std::map<std::string, std::string> options;
  if (!settings.Loadbalancer) return options;
  const LoadBalancerSettings& lb = *settings.Loadbalancer;
  for (std::size_t i = 0; i < kSwitchMembers.size(); ++i) {
    options.emplace(kOptionKeys[i], lb.*kSwitchMembers[i] ? kOptionTrue : kOptionFalse);
  }
  // Without a code the key is left out, and reading then yields an empty issuer: an unlisted name
  // sent without a certificate is not kept.
  if (auto code = issuer_code(lb.CertsIssuer, lb.Certificate.has_value())) {
    options.emplace(kOptionCertsIssuer, *code);
  }
  options.emplace(kOptionWebhook, lb.Webhook);
  return options;
}

quillstead::Certificate certificate_api_to_ods_model(const Certificate& cert) {
  // The values are matched by position, so this line depends on the member order of
  // quillstead::Certificate. The time is in whole seconds.
  return quillstead::Certificate{cert.Issuer, cert.Public, cert.Private, "", unix_now()};
}

// The website's Tag, Rulesets, Rules and CustomRules are not carried into the record.
quillstead::Website WebsiteAPIToODSModel(std::uint64_t version, const Website& website) {
  quillstead::Website record;
  record.Version = version;
  record.IntState = "new";
  record.Status = website.Status;
  record.Name = website.Domain;
  record.Subdomains = website.Subdomain;
  record.Upstreams = website.Ip;
  record.UserId = website.UserId;
  // Present but empty, not absent. A website without load-balancer settings keeps this empty map,
  // which reads back as all switches off rather than as the defaults.
  record.Options.emplace();
  record.VXnodes.emplace();
  if (!website.Settings || !website.Settings->Loadbalancer) return record;

  record.Options = WebsiteAPISettingsToODSModel(*website.Settings);
  if (const auto& cert = website.Settings->Loadbalancer->Certificate) {
    record.Certificate = certificate_api_to_ods_model(*cert);
  }
  return record;
}

}  // namespace zenfa::model

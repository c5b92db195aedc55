#include "internal/zenfa/model/settings_mapping.h"

#include <array>
#include <chrono>
#include <utility>

#include "internal/quillstead/uncancellable.h"
#include "platform/redis/client.h"

namespace zenfa::model {
namespace {

namespace asio = boost::asio;

// Every switch of LoadBalancerSettings under its option key.
constexpr std::array<std::pair<std::string_view, bool LoadBalancerSettings::*>, 10> kSwitches{{
    {"upstreams_use_https", &LoadBalancerSettings::UpstreamsUseHttps},
    {"enable_http3", &LoadBalancerSettings::EnableHttp3},
    {"force_https", &LoadBalancerSettings::ForceHttps},
    {"cache_static_files", &LoadBalancerSettings::CacheStaticFiles},
    {"cache_dynamic_pages", &LoadBalancerSettings::CacheDynamicPages},
    {"ddos_protection", &LoadBalancerSettings::DdosProtection},
    {"ddos_protection_advanced", &LoadBalancerSettings::DdosProtectionAdvanced},
    {"vantorix_protection", &LoadBalancerSettings::VantorixProtection},
    {"force_subdomains_redirect", &LoadBalancerSettings::ForceSubdomainsRedirect},
    {"early_hints", &LoadBalancerSettings::EarlyHints},
}};

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LoadBalancerSettings DefaultLoadBalancerSettings() {
  LoadBalancerSettings s;
  s.ForceHttps = true;
  s.CacheStaticFiles = true;
  s.VantorixProtection = true;
  s.CertsIssuer = "letsencrypt";
  s.ForceSubdomainsRedirect = true;
  return s;
}

std::optional<std::string_view> IssuerCode(std::string_view issuer, bool has_certificate) {
  if (issuer == "letsencrypt" || issuer == "buypass") return "0";
  if (issuer == "zerossl") return "1";
  if (issuer == "custom" || has_certificate) return "3";
  return std::nullopt;
}

std::string_view IssuerName(std::string_view code) {
  if (code == "0" || code == "2") return "letsencrypt";
  if (code == "1") return "zerossl";
  if (code == "3") return "custom";
  return "";
}

namespace {

// The settings of a stored record's options and certificate.
LoadBalancerSettings FromStoredParts(const decltype(quillstead::Website::Options)& options,
                                     const decltype(quillstead::Website::Certificate)& cert) {
  LoadBalancerSettings s;
  if (options) {
    // One pass over the stored options; absent switches stay off.
    for (const auto& [key, value] : *options) {
      if (key == kOptionWebhook) {
        s.Webhook = value;
      } else if (key == kOptionCertsIssuer) {
        s.CertsIssuer = IssuerName(value);
      } else if (value == kOptionTrue) {
        for (const auto& [name, member] : kSwitches) {
          if (key == name) {
            s.*member = true;
            break;
          }
        }
      }
    }
  }
  if (cert) s.Certificate = Certificate{cert->Issuer, cert->Public, cert->Private};
  return s;
}

}  // namespace

LoadBalancerSettings LoadBalancerSettingsFromRecord(const quillstead::Website& record) {
  return FromStoredParts(record.Options, record.Certificate);
}

LoadBalancerSettings LoadBalancerSettingsFromStored(const std::optional<std::string>& text) {
  if (!text) return DefaultLoadBalancerSettings();
  auto parts = platform::json::decode<quillstead::StoredOptions>(*text);
  if (!parts) return DefaultLoadBalancerSettings();
  return FromStoredParts(parts->Options, parts->Certificate);
}

asio::awaitable<LoadBalancerSettings> GetLocalWebsiteSettings(std::string_view domain,
                                                              platform::redis::Client& client) {
  auto text = co_await quillstead::uncancellable(client.get(quillstead::StoreKey(domain)));
  if (!text) co_return DefaultLoadBalancerSettings();
  co_return LoadBalancerSettingsFromStored(std::move(*text));
}

std::map<std::string, std::string> WebsiteAPISettingsToODSModel(const WebsiteSettings& settings) {
  std::map<std::string, std::string> options;
  if (!settings.Loadbalancer) return options;
  const LoadBalancerSettings& lb = *settings.Loadbalancer;
  for (const auto& [key, member] : kSwitches) {
    options.emplace(key, lb.*member ? kOptionTrue : kOptionFalse);
  }
  if (auto code = IssuerCode(lb.CertsIssuer, lb.Certificate.has_value())) {
    options.emplace(kOptionCertsIssuer, *code);
  }
  options.emplace(kOptionWebhook, lb.Webhook);
  return options;
}

quillstead::Website WebsiteAPIToODSModel(std::uint64_t version, const Website& website) {
  quillstead::Website record;
  record.Version = version;
  record.IntState = "new";
  record.Status = website.Status;
  record.Name = website.Domain;
  record.Subdomains = website.Subdomain;
  record.Upstreams = website.Ip;
  record.UserId = website.UserId;
  record.Options.emplace();
  record.VXnodes.emplace();
  if (!website.Settings || !website.Settings->Loadbalancer) return record;

  record.Options = WebsiteAPISettingsToODSModel(*website.Settings);
  if (const auto& cert = website.Settings->Loadbalancer->Certificate) {
    record.Certificate =
        quillstead::Certificate{cert->Issuer, cert->Public, cert->Private, "", unix_now()};
  }
  return record;
}

}  // namespace zenfa::model

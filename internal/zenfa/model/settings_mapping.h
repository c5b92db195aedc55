// Conversions between the API's load-balancer settings and the ODS website record, whose
// option map holds them as texts ("1"/"0" switches, a one-character issuer code) for the
// frontend nodes.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/quillstead/website.h"
#include "internal/zenfa/model/website.h"

namespace platform::redis {
class Client;
}

namespace zenfa::model {

// How the option map writes a switch.
inline constexpr std::string_view kOptionTrue = "1";
inline constexpr std::string_view kOptionFalse = "0";

// The option keys that are not switches.
inline constexpr std::string_view kOptionCertsIssuer = "certs_issuer";
inline constexpr std::string_view kOptionWebhook = "webhook";

// Every option key the settings are read from: the switches, in the order of the members of
// LoadBalancerSettings, then the issuer code and the webhook.
inline constexpr std::array<std::string_view, 12> kOptionKeys = {"upstreams_use_https",
                                                                 "enable_http3",
                                                                 "force_https",
                                                                 "cache_static_files",
                                                                 "cache_dynamic_pages",
                                                                 "ddos_protection",
                                                                 "ddos_protection_advanced",
                                                                 "vantorix_protection",
                                                                 "force_subdomains_redirect",
                                                                 "early_hints",
                                                                 kOptionCertsIssuer,
                                                                 kOptionWebhook};

// The values of a stored record's options under kOptionKeys.
using StoredOptionValues = platform::json::PickedStrings<kOptionKeys>;

// What the load-balancer settings take from a stored record: its options and certificate.
// decode<StoredOptions> accepts and refuses exactly the texts that decode<quillstead::Website>
// does (every member's type is checked the same way) but keeps only these two, and of the
// options only those under kOptionKeys, which spares building the rest for every website of
// a long reply.
struct StoredOptions {
  template <class T>
  using Unkept = platform::json::Unkept<T>;
  using Record = quillstead::Website;
  [[no_unique_address]] Unkept<decltype(Record::Name)> Name;
  [[no_unique_address]] Unkept<decltype(Record::Subdomains)> Subdomains;
  [[no_unique_address]] Unkept<decltype(Record::Upstreams)> Upstreams;
  std::optional<StoredOptionValues> Options;
  [[no_unique_address]] Unkept<decltype(Record::Status)> Status;
  decltype(Record::Certificate) Certificate;
  [[no_unique_address]] Unkept<decltype(Record::VXnodes)> VXnodes;
  [[no_unique_address]] Unkept<decltype(Record::EarlyHintsURIs)> EarlyHintsURIs;
  [[no_unique_address]] Unkept<decltype(Record::Version)> Version;
  [[no_unique_address]] Unkept<decltype(Record::IntState)> IntState;
  [[no_unique_address]] Unkept<decltype(Record::UserId)> UserId;
};

// What a website has when the store holds no readable record for it.
LoadBalancerSettings default_load_balancer_settings();

// The stored issuer code of an API issuer name (names compared exactly): "letsencrypt" and
// "buypass" "0", "zerossl" "1", "custom" "3"; any other name "3" with a certificate and no
// code (no option) without one.
std::optional<std::string_view> issuer_code(std::string_view issuer, bool has_certificate);
// The API issuer name of a stored code: "0" and "2" "letsencrypt", "1" "zerossl", "3"
// "custom", anything else empty.
std::string_view issuer_name(std::string_view code);

// The load-balancer settings a stored record describes: a switch is on exactly when its
// option is "1"; the certificate's issuer and keys are carried over.
LoadBalancerSettings load_balancer_settings_from_record(const quillstead::Website& record);
// The same from the stored text of a record; the defaults when there is no text or it is
// not a record.
LoadBalancerSettings load_balancer_settings_from_stored(const std::optional<std::string>& text);

// The load-balancer settings stored for domain, or the defaults when the store has no
// readable record for it or cannot be reached. Never fails. One GET.
boost::asio::awaitable<LoadBalancerSettings> GetLocalWebsiteSettings(
    std::string_view domain, platform::redis::Client& client);

// The option map of settings: empty without a load-balancer part, else every switch, the
// webhook (even empty) and, when there is one, the issuer code.
std::map<std::string, std::string> WebsiteAPISettingsToODSModel(const WebsiteSettings& settings);

// A new ODS record of website at version, state "new", not saved. The certificate is taken
// over with the current time as LastUpdated.
quillstead::Website WebsiteAPIToODSModel(std::uint64_t version, const Website& website);

// The stored form of a certificate a client sent, dated now.
quillstead::Certificate certificate_api_to_ods_model(const Certificate& cert);

}  // namespace zenfa::model

// Keys and types as in quillstead::Website's table; a test holds the two together.
template <>
inline constexpr auto platform::json::fields<zenfa::model::StoredOptions> =
    platform::json::field_list(
        platform::json::field("domain", &zenfa::model::StoredOptions::Name),
        platform::json::field("subdomains", &zenfa::model::StoredOptions::Subdomains),
        platform::json::field("upstreams", &zenfa::model::StoredOptions::Upstreams),
        platform::json::field("options", &zenfa::model::StoredOptions::Options),
        platform::json::field("status", &zenfa::model::StoredOptions::Status),
        platform::json::field("certificate", &zenfa::model::StoredOptions::Certificate),
        platform::json::field("servers", &zenfa::model::StoredOptions::VXnodes),
        platform::json::field("early_hints_uris", &zenfa::model::StoredOptions::EarlyHintsURIs),
        platform::json::field("version", &zenfa::model::StoredOptions::Version),
        platform::json::field("int_state", &zenfa::model::StoredOptions::IntState),
        platform::json::field("user_id", &zenfa::model::StoredOptions::UserId,
                              platform::json::omit_empty));

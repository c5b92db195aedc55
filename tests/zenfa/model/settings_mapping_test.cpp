// The mapping between the API's load-balancer settings and the stored option map, both ways,
// and the ODS record built from an API website.
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>
#include <type_traits>
#include <utility>

#include "internal/zenfa/model/settings_mapping.h"

namespace zenfa::model {
namespace {

namespace json = platform::json;
using Options = std::map<std::string, std::string>;

// Whole seconds, rounded down, used to bracket the LastUpdated stamp that WebsiteAPIToODSModel
// puts on a certificate.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

quillstead::Website stored_with(std::optional<Options> options) {
  quillstead::Website r;
  r.Options = std::move(options);
  return r;
}

TEST(SettingsMapping, DefaultsWhenNothingIsStored) {
  EXPECT_EQ(json::encode(default_load_balancer_settings()),
            R"({"upstreams_use_https":false,"enable_http3":false,"force_https":true,)"
            R"("cache_static_files":true,"cache_dynamic_pages":false,"ddos_protection":false,)"
            R"("ddos_protection_advanced":false,"vantorix_protection":true,)"
            R"("certs_issuer":"letsencrypt","force_subdomains_redirect":true,"early_hints":false,)"
            R"("webhook":""})");
  struct Case {
    const char* what;
    std::optional<std::string> text;
  };
  // An unreadable text counts as no record, so each row ends at the defaults. One bad member is
  // enough: force_https as the number 1 discards the whole record instead of just that option.
  const Case unreadable[] = {
      {"no record", std::nullopt},
      {"not JSON", "{"},
      {"wrong type inside", R"({"options":{"force_https":1}})"},
      {"not an object", "[]"},
  };
  for (const Case& c : unreadable) {
    EXPECT_EQ(load_balancer_settings_from_stored(c.text), default_load_balancer_settings())
        << c.what;
  }
}

// Settings are read from stored texts through a view that keeps only the options and the
// certificate; it must accept and refuse exactly what the whole record does.
template <class Whole, class View, std::size_t... I>
constexpr bool same_table(std::index_sequence<I...>) {
  // Name and omit flag must match exactly. A member type may differ in two ways: wrapped in Unkept
  // for members the view drops, or StoredOptionValues in place of the string map for the options.
  // Any other difference fails the build, since the view could then accept a text the record
  // refuses.
  auto same = [](const auto& w, const auto& v) {
    using WholeMember = typename std::remove_cvref_t<decltype(w)>::member_type;
    using ViewMember = typename std::remove_cvref_t<decltype(v)>::member_type;
    return w.name == v.name && w.omit_empty == v.omit_empty &&
           (std::is_same_v<WholeMember, ViewMember> ||
            std::is_same_v<json::Unkept<WholeMember>, ViewMember> ||
            (std::is_same_v<WholeMember, std::optional<std::map<std::string, std::string>>> &&
             std::is_same_v<ViewMember, std::optional<StoredOptionValues>>));
  };
  // Members are compared by position, so the two tables need the same order as well as the same
  // content.
  return (same(std::get<I>(json::fields<Whole>), std::get<I>(json::fields<View>)) && ...);
}
constexpr std::size_t kRecordMembers =
    std::tuple_size_v<std::remove_cvref_t<decltype(json::fields<quillstead::Website>)>>;
// Needed beside the comparison below, whose index sequence is sized by the record alone: an extra
// member at the end of the view would otherwise go uncompared.
static_assert(kRecordMembers ==
              std::tuple_size_v<std::remove_cvref_t<decltype(json::fields<StoredOptions>)>>);
static_assert(
    same_table<quillstead::Website, StoredOptions>(std::make_index_sequence<kRecordMembers>{}));

TEST(SettingsMapping, StoredTextReadsAsTheWholeRecordWould) {
  // The texts cover null members, duplicate keys, unknown keys, keys in other letter case, and a
  // wrong type in each member the view drops. Those wrong types matter most: the view has no use
  // for the value but must still refuse it, as with "domain":1 beside good options.
  const char* texts[] = {
      R"({"domain":"a.example","subdomains":["www"],"upstreams":["10.0.0.1:443"],)"
      R"("options":{"force_https":"1","certs_issuer":"1","webhook":"https://h"},"status":"online",)"
      R"("certificate":{"issuer":"i","public":"p","private":"k","csr":"c","last_updated":7},)"
      R"("servers":["n1"],"early_hints_uris":["/x"],"version":3,"int_state":"new","user_id":"u"})",
      R"({"domain":null,"subdomains":null,"options":null,"certificate":null,"version":null})",
      R"({"servers":[null],"options":{"force_https":null}})",
      R"({"Options":{"force_https":"1"},"UNKNOWN":[1,{"a":2}]})",
      R"({"options":{"force_https":"1"},"options":{"enable_http3":"1"}})",
      R"({"domain":1,"options":{"force_https":"1"}})",
      R"({"subdomains":"www","options":{"force_https":"1"}})",
      R"({"upstreams":[1],"options":{"force_https":"1"}})",
      R"({"status":true,"options":{"force_https":"1"}})",
      R"({"certificate":"x","options":{"force_https":"1"}})",
      R"({"certificate":{"last_updated":"7"},"options":{"force_https":"1"}})",
      R"({"servers":{},"options":{"force_https":"1"}})",
      R"({"early_hints_uris":5,"options":{"force_https":"1"}})",
      R"({"version":-1,"options":{"force_https":"1"}})",
      R"({"version":1.5,"options":{"force_https":"1"}})",
      R"({"version":"1","options":{"force_https":"1"}})",
      R"({"int_state":[],"options":{"force_https":"1"}})",
      R"({"user_id":{},"options":{"force_https":"1"}})",
      R"({"DOMAIN":1,"options":{"force_https":"1"}})",
      R"({"options":{"force_https":"1"}} x)",
      R"({"options":{"force_https":1}})",
      R"({"options":{"other":1,"force_https":"1"}})",
      R"({"options":{"other":{},"force_https":"1"}})",
      R"({"options":{"other":null,"force_https":"1","early_hints":"1"}})",
      R"({"options":{"force_https":"1","force_https":null,"enable_http3":"1"}})",
      R"({"options":{"force_https":"1","force_https":"0","early_hints":"true"}})",
      R"({"options":{"FORCE_HTTPS":"1","webhook":"w","webhook":"x"}})",
      R"({"options":{"force_https":"1"},"options":null,"options":{"certs_issuer":"1"}})",
      R"({"options":{"certs_issuer":"2","webhook":""},"options":{"certs_issuer":"9"}})",
      R"({"options":{"certs_issuer":null}})",
      R"({"options":{}})",
      R"({"options":"x"})",
      R"({"options":["force_https"]})",
  };
  for (const char* text : texts) {
    auto whole = json::decode<quillstead::Website>(text);
    auto view = json::decode<StoredOptions>(text);
    EXPECT_EQ(bool(view), bool(whole)) << text;
    // The record decides what is wanted: if it refuses a text the defaults are expected, otherwise
    // what the record's own options give. With force_https "1" beside a refused member the two
    // differ, for instance in cache_static_files, so a view that accepts too much shows up.
    LoadBalancerSettings want =
        whole ? load_balancer_settings_from_record(*whole) : default_load_balancer_settings();
    EXPECT_EQ(load_balancer_settings_from_stored(std::string(text)), want) << text;
  }
  // The same text twice: the scratch the view reads dropped members into holds nothing over.
  const char* first = R"({"subdomains":["a","b","c"],"options":{"force_https":"1"}})";
  const char* second = R"({"subdomains":["a"],"options":{"enable_http3":"1"}})";
  // Once options are present, a switch they don't name is off, so each expected value has a single
  // switch on. Were force_https to carry over from the first text, the second comparison would
  // fail.
  LoadBalancerSettings https;
  https.ForceHttps = true;
  LoadBalancerSettings http3;
  http3.EnableHttp3 = true;
  EXPECT_EQ(load_balancer_settings_from_stored(std::string(first)), https);
  EXPECT_EQ(load_balancer_settings_from_stored(std::string(second)), http3);
}

TEST(SettingsMapping, StoredOptionsToApi) {
  LoadBalancerSettings all_off;
  struct Case {
    const char* what;
    std::optional<Options> options;
    LoadBalancerSettings want;
  };
  // The one switch expected from the row that gives five: "true", "01", "yes" and the empty text
  // all count as off. Stored options are stricter here than component feature values, where "true"
  // is accepted.
  LoadBalancerSettings force_https = all_off;
  force_https.ForceHttps = true;
  auto issuer = [&](const char* name) {
    LoadBalancerSettings s = all_off;
    s.CertsIssuer = name;
    return s;
  };
  // The defaults already have four switches on; the six set here are the others, which makes all
  // ten on.
  LoadBalancerSettings every = default_load_balancer_settings();
  every.UpstreamsUseHttps = every.EnableHttp3 = every.CacheDynamicPages = every.DdosProtection =
      every.DdosProtectionAdvanced = every.EarlyHints = true;
  every.CertsIssuer = "custom";
  every.Webhook = "https://hook";
  // Codes 0 and 2 read as letsencrypt, 1 as zerossl and 3 as custom. The other texts tried, "4",
  // "00" and the empty one, leave the issuer empty, so the code is compared as text and not as a
  // number. An unknown option key is ignored.
  const Case cases[] = {
      {"record without options: everything off, not the defaults", std::nullopt, all_off},
      {"empty options", Options{}, all_off},
      {"only \"1\" is on",
       Options{{"force_https", "1"},
               {"cache_static_files", "true"},
               {"enable_http3", "01"},
               {"early_hints", ""},
               {"ddos_protection", "yes"}},
       force_https},
      {"issuer 0", Options{{"certs_issuer", "0"}}, issuer("letsencrypt")},
      {"issuer 1", Options{{"certs_issuer", "1"}}, issuer("zerossl")},
      {"issuer 2", Options{{"certs_issuer", "2"}}, issuer("letsencrypt")},
      {"issuer 3", Options{{"certs_issuer", "3"}}, issuer("custom")},
      {"issuer 4", Options{{"certs_issuer", "4"}}, all_off},
      {"issuer 00", Options{{"certs_issuer", "00"}}, all_off},
      {"issuer empty", Options{{"certs_issuer", ""}}, all_off},
      {"every option",
       Options{{"upstreams_use_https", "1"},
               {"enable_http3", "1"},
               {"force_https", "1"},
               {"cache_static_files", "1"},
               {"cache_dynamic_pages", "1"},
               {"ddos_protection", "1"},
               {"ddos_protection_advanced", "1"},
               {"vantorix_protection", "1"},
               {"certs_issuer", "3"},
               {"force_subdomains_redirect", "1"},
               {"early_hints", "1"},
               {"webhook", "https://hook"},
               {"unknown", "1"}},
       every},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::encode(load_balancer_settings_from_record(stored_with(c.options))),
              json::encode(c.want))
        << c.what;
  }

  quillstead::Website with_cert = stored_with(Options{});
  with_cert.Certificate = quillstead::Certificate{"i", "pub", "priv", "csr", 99};
  // The csr and the time stamp have no place in the API's Certificate and are dropped; the other
  // three values are carried over.
  EXPECT_EQ(load_balancer_settings_from_record(with_cert).Certificate,
            (Certificate{"i", "pub", "priv"}));
}

TEST(SettingsMapping, ApiSettingsToOptions) {
  struct Case {
    const char* what;
    std::string issuer;
    bool certificate;
    std::optional<std::string> code;  // "certs_issuer" stored, or none
    std::string reads_back;
  };
  // A known name wins over the certificate: buypass with one still stores "0". Otherwise the
  // presence of a certificate gives "3", and without one no key is written. The trip loses detail:
  // buypass reads back as letsencrypt, and LetsEncrypt with a certificate as custom.
  const Case cases[] = {
      {"letsencrypt", "letsencrypt", false, "0", "letsencrypt"},
      {"buypass has no code of its own", "buypass", true, "0", "letsencrypt"},
      {"zerossl", "zerossl", false, "1", "zerossl"},
      {"custom", "custom", false, "3", "custom"},
      {"no issuer with a certificate", "", true, "3", "custom"},
      {"no issuer, no certificate", "", false, std::nullopt, ""},
      {"names compared with case", "LetsEncrypt", false, std::nullopt, ""},
      {"unknown name with a certificate", "LetsEncrypt", true, "3", "custom"},
  };
  for (const Case& c : cases) {
    WebsiteSettings s;
    s.Loadbalancer.emplace();
    s.Loadbalancer->CertsIssuer = c.issuer;
    // An empty certificate is enough, since its presence decides the code and not its contents.
    if (c.certificate) s.Loadbalancer->Certificate.emplace();
    Options options = WebsiteAPISettingsToODSModel(s);
    auto it = options.find("certs_issuer");
    EXPECT_EQ(it == options.end() ? std::nullopt : std::optional(it->second), c.code) << c.what;
    EXPECT_EQ(load_balancer_settings_from_record(stored_with(options)).CertsIssuer, c.reads_back)
        << c.what;
  }
}

TEST(SettingsMapping, OptionMapHoldsEverySwitchAndTheWebhook) {
  WebsiteSettings s;
  s.Rulesets = std::map<std::string, bool>{{"wordpress", true}};
  s.Rules = std::map<std::string, std::string>{{"humans", "block"}};
  s.CustomRules = json::decode<json::Raw>("[1]").value();
  // Rulesets, rules and custom rules have no option key. Without a load-balancer part the map is
  // empty, which differs from a part with everything off, where each switch is written as "0".
  EXPECT_EQ(WebsiteAPISettingsToODSModel(s), Options{}) << "no load-balancer part";

  LoadBalancerSettings lb;
  lb.EnableHttp3 = lb.DdosProtectionAdvanced = lb.EarlyHints = true;
  lb.CertsIssuer = "zerossl";
  s.Loadbalancer = lb;
  // Twelve keys: ten switches as "0" or "1", the issuer code, and the webhook even when empty.
  // Comparing the encoded text also catches an extra key.
  EXPECT_EQ(json::encode(WebsiteAPISettingsToODSModel(s)),
            R"({"cache_dynamic_pages":"0","cache_static_files":"0","certs_issuer":"1",)"
            R"("ddos_protection":"0","ddos_protection_advanced":"1","early_hints":"1",)"
            R"("enable_http3":"1","force_https":"0","force_subdomains_redirect":"0",)"
            R"("upstreams_use_https":"0","vantorix_protection":"0","webhook":""})");

  // Every switch survives the trip to the store and back, on and off.
  for (bool on : {false, true}) {
    LoadBalancerSettings all;
    all.UpstreamsUseHttps = all.EnableHttp3 = all.ForceHttps = all.CacheStaticFiles =
        all.CacheDynamicPages = all.DdosProtection = all.DdosProtectionAdvanced =
            all.VantorixProtection = all.ForceSubdomainsRedirect = all.EarlyHints = on;
    all.Webhook = "w";
    // This name has a code that reads back as the same name, so the whole structs can be compared;
    // buypass would come back as letsencrypt and fail.
    all.CertsIssuer = "zerossl";
    WebsiteSettings ws;
    ws.Loadbalancer = all;
    EXPECT_EQ(load_balancer_settings_from_record(stored_with(WebsiteAPISettingsToODSModel(ws))),
              all);
  }
}

TEST(SettingsMapping, WebsiteToStoredRecord) {
  Website bare;
  bare.Domain = "a.example";
  bare.Status = "online";
  // The stored record has no member for tags, so this value must be absent from the text expected
  // below.
  bare.Tag = std::vector<std::string>{"t"};
  bare.UserId = "u";
  bare.Subdomain = std::vector<std::string>{"www"};

  Website no_lb = bare;
  no_lb.Settings.emplace();
  no_lb.Settings->Rulesets = std::map<std::string, bool>{{"wordpress", true}};
  no_lb.Settings->Rules = std::map<std::string, std::string>{{"humans", "x"}};
  // Custom rules are the upstream's alone: nothing of them, escapes or bytes, is stored.
  no_lb.Settings->CustomRules =
      json::decode<WebsiteSettings>("{\"custom_rules\":{\"k\\u00e9\":\"<\xff\"}}")->CustomRules;

  // The version is the first argument of the conversion, and int_state comes out as "new". Missing
  // parts take different empty forms: options is {} and servers is [], while upstreams,
  // certificate and early_hints_uris are null.
  const std::string without_lb =
      R"({"domain":"a.example","subdomains":["www"],"upstreams":null,"options":{},)"
      R"("status":"online","certificate":null,"servers":[],"early_hints_uris":null,)"
      R"("version":7,"int_state":"new","user_id":"u"})";
  EXPECT_EQ(json::encode(WebsiteAPIToODSModel(7, bare)), without_lb) << "no settings";
  EXPECT_EQ(json::encode(WebsiteAPIToODSModel(7, no_lb)), without_lb) << "no load-balancer part";

  Website full = bare;
  full.Ip = std::vector<std::string>{"10.0.0.1"};
  full.Settings.emplace();
  full.Settings->Loadbalancer.emplace();
  full.Settings->Loadbalancer->Webhook = "h";
  full.Settings->Loadbalancer->Certificate = Certificate{"i", "pub", "priv"};
  // The stamp is taken inside the call, so its exact value can't be known. Readings on both sides
  // give the range it must lie in, ends included, because the clock may or may not pass to the
  // next second in between.
  const std::int64_t before = unix_now();
  quillstead::Website r = WebsiteAPIToODSModel(0, full);
  const std::int64_t after = unix_now();
  EXPECT_EQ(r.Upstreams, full.Ip);
  EXPECT_EQ(r.Options, WebsiteAPISettingsToODSModel(*full.Settings));
  // No issuer was named, so the certificate decides the code.
  EXPECT_EQ(r.Options->at("certs_issuer"), "3");
  ASSERT_TRUE(r.Certificate);
  EXPECT_EQ(r.Certificate->Issuer, "i");
  EXPECT_EQ(r.Certificate->Public, "pub");
  EXPECT_EQ(r.Certificate->Private, "priv");
  EXPECT_EQ(r.Certificate->CSR, "");
  EXPECT_GE(r.Certificate->LastUpdated, before);
  EXPECT_LE(r.Certificate->LastUpdated, after);
  // Zero passes through as given, with no minimum or default put in its place.
  EXPECT_EQ(r.Version, 0u);
  EXPECT_EQ(r.IntState, "new");
}

}  // namespace
}  // namespace zenfa::model

// The API records read and written again: exact bytes out for given bytes in, the way the
// pass-through handler filters replies. Websites get their load-balancer part from stored
// texts held in memory here; the store round trip is tested in website_settings_fill_test.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/zenfa/model/app_version.h"
#include "internal/zenfa/model/component.h"
#include "internal/zenfa/model/device.h"
#include "internal/zenfa/model/payload_website.h"
#include "internal/zenfa/model/server.h"
#include "internal/zenfa/model/user.h"
#include "internal/zenfa/model/version.h"
#include "internal/zenfa/model/website.h"
#include "internal/zenfa/model/website_settings_fill.h"

namespace zenfa::model {
namespace {

// Version's JSON form without its decode hook: what the hook changes shows against it.
struct VersionWithoutHook {
  // version_fields is a template over the record type, so this struct has to keep the member names
  // that template refers to; renaming one here breaks the table below.
  std::string Quillstead;
  std::string LoadBalancer;
};

}  // namespace
}  // namespace zenfa::model

// A specialization has to be declared in a namespace that encloses platform::json, hence the break
// out of zenfa::model. It also has to come before the first decode or encode of the type, which
// would otherwise use the primary template.
template <>
inline constexpr auto platform::json::fields<zenfa::model::VersionWithoutHook> =
    zenfa::model::detail::version_fields<zenfa::model::VersionWithoutHook>;

namespace zenfa::model {
namespace {

namespace json = platform::json;

// Stored records by key, standing in for the store.
const std::map<std::string, std::string> kStore = {
    {"ic:domain:stored.example", R"({"options":{"force_https":"1","certs_issuer":"1"}})"},
};

// The record type of the list routes.
template <class T>
using ListOf = std::optional<std::vector<T>>;

// Decodes as T, fills websites from kStore, encodes again.
template <class T>
platform::Result<std::string> reencode(std::string_view in) {
  auto value = json::decode<T>(in);
  if (!value) return value.error();
  // One entry per key, in key order: fill_website_settings is given no keys, so it can match texts
  // to websites by position alone. A key missing from kStore therefore adds a nullopt instead of
  // being skipped, or later websites would read their neighbour's record.
  std::vector<std::optional<std::string>> stored;
  for (const std::string& key : website_store_keys(*value)) {
    auto it = kStore.find(key);
    stored.push_back(it == kStore.end() ? std::nullopt : std::optional(it->second));
  }
  // Runs for every record type. For a list, a server, a user or a device it reaches the nested
  // websites; for PayloadWebsite the rows below expect the value to stay as it was decoded.
  fill_website_settings(*value, stored);
  return json::encode(*value);
}

using Reencode = std::function<platform::Result<std::string>(std::string_view)>;

// The record type is hidden inside the function object, so rows for different types can share one
// table and one loop. In out, an encoded null is the text "null" and an empty list is "[]", which
// leaves the empty string free to mean failure.
struct Case {
  const char* what;
  Reencode reencode;
  std::string in;
  std::string out;  // empty: the decode fails
};

// The load-balancer part of a domain without a stored record.
const std::string kDefaults =
    R"({"upstreams_use_https":false,"enable_http3":false,"force_https":true,)"
    R"("cache_static_files":true,"cache_dynamic_pages":false,"ddos_protection":false,)"
    R"("ddos_protection_advanced":false,"vantorix_protection":true,"certs_issuer":"letsencrypt",)"
    R"("force_subdomains_redirect":true,"early_hints":false,"webhook":""})";
// The load-balancer part of "stored.example".
const std::string kStored =
    R"({"upstreams_use_https":false,"enable_http3":false,"force_https":true,)"
    R"("cache_static_files":false,"cache_dynamic_pages":false,"ddos_protection":false,)"
    R"("ddos_protection_advanced":false,"vantorix_protection":false,"certs_issuer":"zerossl",)"
    R"("force_subdomains_redirect":false,"early_hints":false,"webhook":""})";

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto out = c.reencode(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(out) << c.what << ": gave " << (out ? *out : "");
    } else {
      // ASSERT returns from check, so a row that should decode and doesn't ends the table there;
      // dereferencing out below depends on that. Rows that expect a failure use EXPECT and go on.
      ASSERT_TRUE(out) << c.what << ": " << out.error().message();
      EXPECT_EQ(*out, c.out) << c.what;
    }
  }
}

TEST(RecordsJson, Website) {
  // Contradicts the stored record on force_https and brings a certificate. Neither may reach the
  // output: the stored "1" gives force_https true, and kStored has no certificate, so the sent
  // part is replaced as a whole rather than merged.
  const std::string lb_json_false =
      R"({"force_https":false,"cache_static_files":true,"certificate":{"issuer":"x"}})";
  // The stored record sets two options, force_https "1" and certs_issuer "1", which read as true
  // and "zerossl"; its other switches come out false. A domain not in kStore gets kDefaults
  // instead, where for example cache_static_files is true. Custom rules keep their escapes and
  // number form (1.0 stays 1.0), while spaces between tokens go and characters such as < are
  // escaped.
  check({
      {"no settings: empty maps and the stored part", reencode<Website>,
       R"({"domain":"new.example"})",
       R"({"domain":"new.example","subdomain":null,"ip":null,"tag":null,"settings":)"
       R"({"rulesets":null,"rules":null,"loadbalancer":)" +
           kDefaults + "}}"},
      {"the sent load-balancer part gives way to the stored one", reencode<Website>,
       R"({"domain":"stored.example","settings":{"loadbalancer":)" + lb_json_false + "}}",
       R"({"domain":"stored.example","subdomain":null,"ip":null,"tag":null,"settings":)"
       R"({"rulesets":null,"rules":null,"loadbalancer":)" +
           kStored + "}}"},
      {"every field; maps sorted; custom rules compacted; HTML escaped", reencode<Website>,
       R"({"domain":"a.example","subdomain":["www"],"user_id":"u<1>","ip":[],"tag":["t&"],)"
       R"("status":"online","extra":1,"settings":{"rules":{"z":"block","a":"allow"},)"
       R"("rulesets":{"wordpress":true,"bitrix":false},)"
       R"("custom_rules":{ "x" : [ 1.0, "<b>" ] }}})",
       R"({"domain":"a.example","subdomain":["www"],"user_id":"u\u003c1\u003e","ip":[],)"
       R"("tag":["t\u0026"],"status":"online","settings":{"rulesets":{"bitrix":false,)"
       R"("wordpress":true},"rules":{"a":"allow","z":"block"},"loadbalancer":)" +
           kDefaults + R"(,"custom_rules":{"x":[1.0,"\u003cb\u003e"]}}})"},
      {"keys in other letter case; later duplicate wins", reencode<Website>,
       R"({"DOMAIN":"x","Domain":"stored.example","STATUS":"a","status":"b"})",
       R"({"domain":"stored.example","subdomain":null,"ip":null,"tag":null,"status":"b",)"
       R"("settings":{"rulesets":null,"rules":null,"loadbalancer":)" +
           kStored + "}}"},
      {"null is an empty website", reencode<Website>, "null",
       R"({"subdomain":null,"ip":null,"tag":null,"settings":{"rulesets":null,"rules":null,)"
       R"("loadbalancer":)" +
           kDefaults + "}}"},
      {"text for a list", reencode<Website>, R"({"ip":"10.0.0.1"})", ""},
      {"non-boolean ruleset", reencode<Website>, R"({"settings":{"rulesets":{"a":"yes"}}})", ""},
      {"non-text rule", reencode<Website>, R"({"settings":{"rules":{"a":1}}})", ""},
      {"list of websites", reencode<std::vector<Website>>,
       R"([{"domain":"stored.example"},{"domain":"other"}])",
       R"([{"domain":"stored.example","subdomain":null,"ip":null,"tag":null,"settings":)"
       R"({"rulesets":null,"rules":null,"loadbalancer":)" +
           kStored +
           R"(}},{"domain":"other","subdomain":null,"ip":null,"tag":null,"settings":)"
           R"({"rulesets":null,"rules":null,"loadbalancer":)" +
           kDefaults + "}}]"},
      {"not a list", reencode<std::vector<Website>>, R"({"domain":"a"})", ""},
      {"custom rules keep the upstream's escapes", reencode<Website>,
       R"({"domain":"stored.example","settings":{"custom_rules": {"k\u00e9": ["\/x<", "\u0041"]}}})",
       R"({"domain":"stored.example","subdomain":null,"ip":null,"tag":null,"settings":)"
       R"({"rulesets":null,"rules":null,"loadbalancer":)" +
           kStored + R"(,"custom_rules":{"k\u00e9":["\/x\u003c","\u0041"]}}})"},
      {"a null list stays null", reencode<ListOf<Website>>, "null", "null"},
      {"an empty list stays empty", reencode<ListOf<Website>>, " [ ] ", "[]"},
  });
}

TEST(RecordsJson, WebsiteFormsWithoutHook) {
  // This domain does have a record in kStore, so a fill by mistake would show: force_https would
  // turn true and certs_issuer would read "zerossl". The text also sends csr, a key the API
  // certificate does not have, which the output drops.
  const std::string in =
      R"({"domain":"stored.example","settings":{"loadbalancer":{"force_https":false,)"
      R"("certificate":{"issuer":"i","public":"p","private":"k","csr":"c"}}}})";
  // Switches that were not sent are false here, unlike in kDefaults: without the hook a sent part
  // is completed from the struct's own defaults.
  const std::string lb =
      R"({"upstreams_use_https":false,"enable_http3":false,"force_https":false,)"
      R"("cache_static_files":false,"cache_dynamic_pages":false,"ddos_protection":false,)"
      R"("ddos_protection_advanced":false,"vantorix_protection":false,"certs_issuer":"",)"
      R"("force_subdomains_redirect":false,"early_hints":false,"webhook":"",)"
      R"("certificate":{"issuer":"i","public":"p","private":"k"}})";
  const std::string out = R"({"domain":"stored.example","subdomain":null,"ip":null,"tag":null,)"
                          R"("settings":{"rulesets":null,"rules":null,"loadbalancer":)" +
                          lb + "}}";
  check({
      {"payload, the website form without the hook, keeps what the client sent",
       reencode<zenfa::PayloadWebsite>, in, out},
      {"payload without settings has none", reencode<zenfa::PayloadWebsite>, R"({"ip":["a"]})",
       R"({"subdomain":null,"ip":["a"],"tag":null})"},
      {"settings alone keep their load-balancer part", reencode<WebsiteSettings>,
       R"({"loadbalancer":{"force_https":false}})",
       R"({"rulesets":null,"rules":null,"loadbalancer":{"upstreams_use_https":false,)"
       R"("enable_http3":false,"force_https":false,"cache_static_files":false,)"
       R"("cache_dynamic_pages":false,"ddos_protection":false,"ddos_protection_advanced":false,)"
       R"("vantorix_protection":false,"certs_issuer":"","force_subdomains_redirect":false,)"
       R"("early_hints":false,"webhook":""}})"},
      {"custom rules of any kind", reencode<WebsiteSettings>, R"({"custom_rules":"a&b"})",
       R"({"rulesets":null,"rules":null,"custom_rules":"a\u0026b"})"},
      {"custom rules keep escapes and bytes; rules do not", reencode<WebsiteSettings>,
       "{\"rules\":{\"\\u00e9\":\"\\/\xff\"},\"custom_rules\":{\"\\u00e9\":\"\\/\xff\"}}",
       "{\"rulesets\":null,\"rules\":{\"\xc3\xa9\":\"/\xef\xbf\xbd\"},"
       "\"custom_rules\":{\"\\u00e9\":\"\\/\xff\"}}"},
      {"null custom rules are left out", reencode<WebsiteSettings>,
       R"({"rulesets":{},"rules":{},"custom_rules":null})", R"({"rulesets":{},"rules":{}})"},
  });
}

TEST(RecordsJson, ServersUsersDevices) {
  // The expected form of the stored website wherever it is nested. Finding it inside a server, a
  // user's server and a device's server shows that the fill walks down through each of those
  // levels.
  const std::string site =
      R"({"domain":"stored.example","subdomain":null,"ip":null,"tag":null,"settings":)"
      R"({"rulesets":null,"rules":null,"loadbalancer":)" +
      kStored + "}}";
  // Which keys disappear when empty differs by record. A server writes ip even as null or [] but
  // omits an empty tag and website; a device omits an empty ip and an empty server list; a user
  // writes a missing server list as null. Making these omit flags uniform would change the
  // replies.
  check({
      {"server without ip", reencode<Server>, R"({"id":"s1"})",
       R"({"id":"s1","user_id":"","ip":null})"},
      {"server with empty lists", reencode<Server>, R"({"id":"s1","ip":[],"tag":[],"website":[]})",
       R"({"id":"s1","user_id":"","ip":[]})"},
      {"server with websites", reencode<Server>,
       R"({"id":"s1","name":"n","zone":"z","tag":["t"],"website":[{"domain":"stored.example"}]})",
       R"({"id":"s1","user_id":"","ip":null,"name":"n","zone":"z","tag":["t"],"website":[)" + site +
           "]}"},
      {"servers listed", reencode<std::vector<Server>>, R"([{"ID":"a"},null])",
       R"([{"id":"a","user_id":"","ip":null},{"id":"","user_id":"","ip":null}])"},
      {"server list that is an object", reencode<std::vector<Server>>, R"({"id":"a"})", ""},
      {"null server list", reencode<ListOf<Server>>, "null", "null"},
      {"null user list", reencode<ListOf<User>>, "null", "null"},
      {"null device list", reencode<ListOf<Device>>, "null", "null"},
      {"custom rules with escapes in servers, users and devices", reencode<ListOf<Device>>,
       R"([{"id":"d","server":[{"id":"s","website":[{"domain":"stored.example","settings":)"
       R"({"custom_rules":["\uFFFD","\u0041\/",{"\"":"\u2028<"}]}}]}]}])",
       R"([{"id":"d","server":[{"id":"s","user_id":"","ip":null,"website":[{"domain":)"
       R"("stored.example","subdomain":null,"ip":null,"tag":null,"settings":{"rulesets":null,)"
       R"("rules":null,"loadbalancer":)" +
           kStored + R"(,"custom_rules":["\uFFFD","\u0041\/",{"\"":"\u2028\u003c"}]}}]}]}])"},
      {"user drops unknown keys", reencode<User>, R"({"id":"u","role":"admin","tag":[]})",
       R"({"id":"u","server":null})"},
      {"user with servers and websites", reencode<User>,
       R"({"id":"u","email":"e","api_key":"k","server":[{"id":"s","website":[{"domain":"stored.example"}]}]})",
       R"({"id":"u","email":"e","api_key":"k","server":[{"id":"s","user_id":"","ip":null,"website":[)" +
           site + "]}]}"},
      {"device leaves out what is empty", reencode<Device>,
       R"({"id":"d","user_id":"","ip":[],"server":[]})", R"({"id":"d"})"},
      {"device with servers and websites", reencode<std::vector<Device>>,
       R"([{"id":"d","user_id":"u","name":"n","zone":"z","ip":["1"],"tag":["t"],)"
       R"("server":[{"id":"s","website":[{"domain":"stored.example"}]}]}])",
       R"([{"id":"d","user_id":"u","name":"n","zone":"z","ip":["1"],"tag":["t"],)"
       R"("server":[{"id":"s","user_id":"","ip":null,"website":[)" +
           site + "]}]}]"},
      {"number for a text", reencode<Server>, R"({"id":1})", ""},
  });
}

TEST(RecordsJson, Components) {
  // Key matching ignores letter case on the way in, while the way out has one spelling:
  // DEFAULTVALUE is read and defaultValue is written. A plain vector turns null into [], unlike
  // the optional ListOf above, which keeps null. Priority is an integer, so 1.5 fails the whole
  // decode rather than being rounded.
  check({
      {"feature keeps defaultValue in camel case", reencode<std::vector<Component>>,
       R"([{"component_id":"c","label":"l","sku":"s","group_id":"g","group_label":"gl",)"
       R"("features":[{"feature_id":"f","label":"force_https","editable":true,)"
       R"("priority":-3,"DEFAULTVALUE":"1","value_type":"bool","x":0}]}])",
       R"([{"component_id":"c","label":"l","sku":"s","group_id":"g","group_label":"gl",)"
       R"("features":[{"feature_id":"f","label":"force_https","editable":true,)"
       R"("priority":-3,"defaultValue":"1","value_type":"bool"}]}])"},
      {"nothing omitted", reencode<Component>, "{}",
       R"({"component_id":"","label":"","sku":"","group_id":"","group_label":"","features":null})"},
      {"null list", reencode<std::vector<Component>>, "null", "[]"},
      {"fractional priority", reencode<ComponentFeature>, R"({"priority":1.5})", ""},
  });
}

TEST(RecordsJson, VersionReportsOwnVersion) {
  // Each input is read twice, with and without the hook, so the alias column shows what the JSON
  // itself held.
  struct Row {
    std::string app_version;
    std::string in;
    std::string version;  // through Version
    std::string alias;    // through VersionWithoutHook
  };
  // The hook takes effect even when the input has no frontend or is null, and it replaces a
  // frontend that was sent. With an empty AppVersion it leaves the sent value "x" alone. An empty
  // backend is omitted on both paths.
  const Row rows[] = {
      {"v1.6.1-3", R"({"frontend":"x","backend":"y"})", R"({"frontend":"v1.6.1-3","backend":"y"})",
       R"({"frontend":"x","backend":"y"})"},
      {"v1.6.1-3", "{}", R"({"frontend":"v1.6.1-3"})", "{}"},
      {"v1.6.1-3", "null", R"({"frontend":"v1.6.1-3"})", "{}"},
      {"v1.6.1-3", R"({"backend":""})", R"({"frontend":"v1.6.1-3"})", "{}"},
      {"", R"({"frontend":"x","backend":"y"})", R"({"frontend":"x","backend":"y"})",
       R"({"frontend":"x","backend":"y"})"},
  };
  for (const Row& r : rows) {
    // AppVersion is a global that the hook reads during decoding, so it has to be set before
    // reencode is called.
    AppVersion = r.app_version;
    EXPECT_EQ(*reencode<Version>(r.in), r.version) << r.in;
    EXPECT_EQ(*reencode<VersionWithoutHook>(r.in), r.alias) << r.in;
  }
  // Cleared so that the last row's value does not carry over into other tests of this binary. The
  // decode that follows must fail because of the number given for a text.
  AppVersion.clear();
  EXPECT_FALSE(reencode<Version>(R"({"backend":1})"));
}

}  // namespace
}  // namespace zenfa::model

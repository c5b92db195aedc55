// The stored JSON form of the ODS website record, byte for byte, and its decode hook.
#include <gtest/gtest.h>

#include "internal/quillstead/website.h"

namespace quillstead {
namespace {

namespace json = platform::json;

// Encodes website records to JSON and decodes them again, comparing whole strings so that a
// changed key, key order or null-versus-empty choice shows up. The record built here fills the
// fields that JSON carries and leaves both IP addresses empty, since these would be lost on the
// way and break the round-trip comparison. The address test then sets them on a copy and expects
// the same text. The remaining tests cover decoding alone: how IntState is filled from the status,
// and which inputs are refused.
Website full_record() {
  Website w;
  w.Name = "shop.example";
  w.Subdomains = std::vector<std::string>{"www", "api"};
  w.Upstreams = std::vector<std::string>{"10.0.0.1:80"};
  w.Options = std::map<std::string, std::string>{
      {"webhook", "https://h/?a=1&b=<2>"}, {"force_https", "1"}, {"certs_issuer", "0"}};
  w.Status = "online";
  w.Certificate = quillstead::Certificate{"custom", "PUB", "PRIV", "", 1700000000};
  w.VXnodes = std::vector<std::string>{"vx1"};
  w.EarlyHintsURIs = std::vector<std::string>{"/app.css"};
  // The largest 64-bit unsigned value, 2^64 - 1; a detour through a double would round it up to
  // 2^64.
  w.Version = 18446744073709551615u;
  w.IntState = "new";
  w.UserId = "u1";
  return w;
}

TEST(WebsiteJson, StoredFormRoundTrips) {
  struct Case {
    const char* what;
    Website record;
    std::string json;
  };
  // Calling emplace makes an optional present with an empty value, which must encode as [] or {}
  // and not as the null of an absent one.
  Website present_empty;
  present_empty.Subdomains.emplace();
  present_empty.Upstreams.emplace();
  present_empty.Options.emplace();
  present_empty.VXnodes.emplace();
  present_empty.EarlyHintsURIs.emplace();
  present_empty.Certificate.emplace();
  const Case cases[] = {
      {"absent lists, map and certificate are null; empty user_id left out", Website{},
       R"({"domain":"","subdomains":null,"upstreams":null,"options":null,"status":"",)"
       R"("certificate":null,"servers":null,"early_hints_uris":null,"version":0,"int_state":""})"},
      {"present but empty", present_empty,
       R"({"domain":"","subdomains":[],"upstreams":[],"options":{},"status":"",)"
       R"("certificate":{"issuer":"","public":"","private":"","csr":"","last_updated":0},)"
       R"("servers":[],"early_hints_uris":[],"version":0,"int_state":""})"},
      {"every field, options sorted, HTML characters escaped", full_record(),
       R"({"domain":"shop.example","subdomains":["www","api"],"upstreams":["10.0.0.1:80"],)"
       R"("options":{"certs_issuer":"0","force_https":"1",)"
       R"("webhook":"https://h/?a=1\u0026b=\u003c2\u003e"},"status":"online",)"
       R"("certificate":{"issuer":"custom","public":"PUB","private":"PRIV","csr":"",)"
       R"("last_updated":1700000000},"servers":["vx1"],"early_hints_uris":["/app.css"],)"
       R"("version":18446744073709551615,"int_state":"new","user_id":"u1"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::encode(c.record), c.json) << c.what;
    auto back = json::decode<Website>(c.json);
    ASSERT_TRUE(back) << c.what << ": " << back.error().message();
    // Equality holds here because no case pairs an empty IntState with a non-empty Status;
    // decoding would fill that IntState in.
    EXPECT_EQ(*back, c.record) << c.what;
  }
}

TEST(WebsiteJson, AddressesNeverTravelInJson) {
  Website w = full_record();
  w.IPv4 = "192.0.2.1";
  w.IPv6 = "2001:db8::1";
  EXPECT_EQ(json::encode(w), json::encode(full_record()));

  // Keys match in any letter case, so "ipv6" would reach the field if decoding accepted addresses
  // at all.
  auto read = json::decode<Website>(R"({"domain":"a","IPv4":"192.0.2.1","ipv6":"::1"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->IPv4, "");
  EXPECT_EQ(read->IPv6, "");
}

TEST(WebsiteJson, DecodeHookFillsIntStateFromStatus) {
  struct Case {
    const char* json;
    std::string int_state;
  };
  // A missing, empty or null int_state counts as not given and takes the status; a non-empty one
  // is kept. With neither key present the result stays empty.
  const Case cases[] = {
      {R"({"status":"online"})", "online"},
      {R"({"status":"online","int_state":""})", "online"},
      {R"({"status":"online","int_state":null})", "online"},
      {R"({"status":"online","int_state":"new"})", "new"},
      {R"({"status":"online","int_state":"paused"})", "paused"},  // only Load maps paused
      {R"({"STATUS":"deleted","Int_State":""})", "deleted"},      // keys in any letter case
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    auto w = json::decode<Website>(c.json);
    ASSERT_TRUE(w) << c.json;
    EXPECT_EQ(w->IntState, c.int_state) << c.json;
  }
}

TEST(WebsiteJson, MalformedRecordsFail) {
  // A wrong type, a fraction for an integer or cut-off text fails the whole decode, instead of
  // leaving that field at its default.
  for (const char* text : {R"({"version":"7"})", R"({"options":{"a":1}})", R"({"domain":)",
                           R"({"certificate":{"last_updated":1.5}})", "not json"}) {
    EXPECT_FALSE(json::decode<Website>(text)) << text;
  }
}

}  // namespace
}  // namespace quillstead

// Records through their field tables: round trips, omission, absent versus empty, maps,
// raw values, decode hooks and the caller-driven pass over decoded records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.h"
#include "tests/platform/json/records.h"

namespace {

using fixture::Misc;
using fixture::Server;
using fixture::Stored;

struct Case {
  std::string in;
  std::string out;
};

template <class T>
void expect_reencoded(const Case& c) {
  auto value = json::decode<T>(c.in);
  ASSERT_TRUE(value) << c.in << ": " << value.error().message();
  EXPECT_EQ(json::encode(*value), c.out) << c.in;
}

TEST(JsonBinding, WritesRecordsInTableOrderWithOmissions) {
  const Case cases[] = {
      {R"({})", R"({"id":"","ip":null})"},
      {R"({"ip":[]})", R"({"id":"","ip":[]})"},
      {R"({"website":[],"name":"","priority":0,"version":0,"weight":0,"enabled":false})",
       R"({"id":"","ip":null})"},
      {R"({"enabled":true,"weight":-0.5,"version":3,"priority":-2,"name":"n","ip":["a"],"id":"i"})",
       R"({"id":"i","ip":["a"],"name":"n","priority":-2,"version":3,"weight":-0.5,"enabled":true})"},
      {R"({"id":"a","role":"admin","Name":"<b>"})",
       R"({"id":"a","ip":null,"name":"\u003cb\u003e"})"},
      {R"({"website":[{}]})", R"({"id":"","ip":null,"website":[{"ip":null}]})"},
      {R"({"website":[{"domain":"d","ip":[],"settings":{}}]})",
       R"({"id":"","ip":null,"website":[{"domain":"d","ip":[],"settings":{"rulesets":null,"rules":null}}]})"},
      {R"({"website":[{"settings":{"rules":{"b":"2","a":"1","B":"0"},"rulesets":{}}}]})",
       R"({"id":"","ip":null,"website":[{"ip":null,"settings":{"rulesets":{},"rules":{"B":"0","a":"1","b":"2"}}}]})"},
  };
  for (const auto& c : cases) expect_reencoded<Server>(c);
}

TEST(JsonBinding, KeepsRawValuesCompact) {
  const Case cases[] = {
      {R"({"custom_rules": { "b" : [ 1.0 , true, null ], "a" : "<x>" } })",
       R"({"rulesets":null,"rules":null,"custom_rules":{"b":[1.0,true,null],"a":"\u003cx\u003e"}})"},
      {R"({"custom_rules":null})", R"({"rulesets":null,"rules":null})"},
      {R"({"custom_rules":"s"})", R"({"rulesets":null,"rules":null,"custom_rules":"s"})"},
      {R"({"custom_rules":[]})", R"({"rulesets":null,"rules":null,"custom_rules":[]})"},
      {R"({"custom_rules":-1.50E+3})", R"({"rulesets":null,"rules":null,"custom_rules":-1.50E+3})"},
      {R"({"custom_rules":1,"custom_rules":{"x":{}}})",
       R"({"rulesets":null,"rules":null,"custom_rules":{"x":{}}})"},
      // Raw text is written back as read: the separators must be escaped on reading
      // already (invalid UTF-8 is read as U+FFFD).
      {"{\"custom_rules\":[\"a\xe2\x80\xa8"
       "b\xff\", {\"\xe2\x80\xa9&\": 1}]}",
       "{\"rulesets\":null,\"rules\":null,\"custom_rules\":[\"a\\u2028b\xef\xbf\xbd\","
       "{\"\\u2029\\u0026\":1}]}"},
  };
  for (const auto& c : cases) expect_reencoded<fixture::Settings>(c);

  // A raw value set by hand is written compact and escaped as well.
  fixture::Settings settings;
  settings.CustomRules = json::Raw(R"( [ "<" , 1 ] )");
  EXPECT_EQ(json::encode(settings),
            R"({"rulesets":null,"rules":null,"custom_rules":["\u003c",1]})");
}

TEST(JsonBinding, LaterKeysWinAndMergeLikeGo) {
  const Case cases[] = {
      {R"({"id":"a","id":"b"})", R"({"id":"b","ip":null})"},
      {R"({"ip":["a","b"],"ip":["c"]})", R"({"id":"","ip":["c"]})"},
      {R"({"ip":["a"],"ip":null})", R"({"id":"","ip":null})"},
      // A second list is read into the elements of the first, as Go reads into a slice.
      {R"({"website":[{"domain":"a"},{"domain":"x"}],"website":[{"status":"s"}]})",
       R"({"id":"","ip":null,"website":[{"domain":"a","ip":null,"status":"s"}]})"},
      {R"({"website":[{"settings":{"rules":{"a":"1"}},"settings":{"rules":{"b":"2"}}}]})",
       R"({"id":"","ip":null,"website":[{"ip":null,"settings":{"rulesets":null,"rules":{"a":"1","b":"2"}}}]})"},
      {R"({"website":[{"settings":{"rules":{"a":"1","a":"2"}}}]})",
       R"({"id":"","ip":null,"website":[{"ip":null,"settings":{"rulesets":null,"rules":{"a":"2"}}}]})"},
  };
  for (const auto& c : cases) expect_reencoded<Server>(c);
}

TEST(JsonBinding, WritesOtherMemberKinds) {
  const Case cases[] = {
      {R"({})", R"({"counts":{},"small":[]})"},
      {R"({"counts":{"b":2,"a":1},"kind":"","small":[-1],"ratio":0.1,"extra":{"y":1.0,"x":[]}})",
       R"({"counts":{"a":1,"b":2},"kind":"","small":[-1],"extra":{"x":[],"y":1},"ratio":0.1})"},
      {R"({"extra":null,"kind":null})", R"({"counts":{},"small":[]})"},
  };
  for (const auto& c : cases) expect_reencoded<Misc>(c);
}

TEST(JsonBinding, RunsDecodeHooksOnEveryValueOfTheRecord) {
  struct HookCase {
    std::string in;
    std::vector<std::string> int_states;
  };
  const HookCase cases[] = {
      {R"([{"status":"online"}])", {"online"}},
      {R"([{"status":"online","int_state":"paused"}])", {"paused"}},
      {R"([{"int_state":"new"},{"STATUS":"off"},{}])", {"new", "off", ""}},
      {R"([null])", {""}},
  };
  for (const auto& c : cases) {
    auto stored = json::decode<std::vector<Stored>>(c.in);
    ASSERT_TRUE(stored) << c.in;
    ASSERT_EQ(stored->size(), c.int_states.size()) << c.in;
    for (std::size_t i = 0; i < c.int_states.size(); ++i) {
      EXPECT_EQ((*stored)[i].IntState, c.int_states[i]) << c.in;
    }
  }
  // A fresh hook starts from an empty record: nothing of the earlier content survives.
  Stored s;
  s.IntState = "old";
  s.Seen = {"x"};
  ASSERT_FALSE(json::decode_into(R"({"status":"s"})", s));
  EXPECT_EQ(s.IntState, "s");
  EXPECT_TRUE(s.Seen.empty());
}

TEST(JsonBinding, VisitsRecordsForACallerDrivenPass) {
  auto servers = json::decode<std::vector<Server>>(
      R"([{"website":[{"domain":"a"},{"domain":"b"}]},{},{"website":[{"domain":"c"}]}])");
  ASSERT_TRUE(servers);
  std::vector<std::string> keys;
  json::visit<fixture::Website>(*servers, [&](fixture::Website& w) { keys.push_back(w.Domain); });
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));

  // One fetch for all keys, then a second pass fills the records in the same order.
  std::vector<std::string> fetched = {"1", "2", "3"};
  std::size_t i = 0;
  json::visit<fixture::Website>(*servers, [&](fixture::Website& w) { w.Status = fetched[i++]; });
  EXPECT_EQ(json::encode((*servers)[2]),
            R"({"id":"","ip":null,"website":[{"domain":"c","ip":null,"status":"3"}]})");
}

}  // namespace

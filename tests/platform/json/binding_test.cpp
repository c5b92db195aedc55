// Records through their field tables: round trips, omission, absent versus empty, maps,
// raw values, decode hooks and the caller-driven pass over decoded records.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "tests/platform/json/records.h"

namespace {

// Raw values among members that are read as texts or skipped.
struct Placed {
  std::optional<std::vector<std::string>> Texts;
  json::Raw Value;
  std::vector<json::Raw> Values;
};

}  // namespace

template <>
inline constexpr auto json::fields<Placed> = json::field_list(json::field("texts", &Placed::Texts),
                                                              json::field("value", &Placed::Value),
                                                              json::field("values",
                                                                          &Placed::Values));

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
      // already; invalid UTF-8 stays as it came, as everything else does.
      {"{\"custom_rules\":[\"a\xe2\x80\xa8"
       "b\xff\", {\"\xe2\x80\xa9&\": 1}]}",
       "{\"rulesets\":null,\"rules\":null,\"custom_rules\":[\"a\\u2028b\xff\","
       "{\"\\u2029\\u0026\":1}]}"},
      // The sender's escapes stay, in keys and in values; only what is written unescaped
      // is escaped.
      {R"({"custom_rules": {"k\u00e9": ["\/x<", "\u0041"]}})",
       R"({"rulesets":null,"rules":null,"custom_rules":{"k\u00e9":["\/x\u003c","\u0041"]}})"},
      {R"({"custom_rules":["\uFFFD\u00E9\ud83d\ude00","\"\\\b\f\n\r\t\u001f","\u003C\u2028"]})",
       R"({"rulesets":null,"rules":null,)"
       R"("custom_rules":["\uFFFD\u00E9\ud83d\ude00","\"\\\b\f\n\r\t\u001f","\u003C\u2028"]})"},
      // A lone surrogate reads as U+FFFD in a text, and stays as it was in a raw value.
      {R"({"rules":{"\udc00":"\ud800"},"custom_rules":{"\udc00":"\ud800"}})",
       "{\"rulesets\":null,\"rules\":{\"\xef\xbf\xbd\":\"\xef\xbf\xbd\"},"
       "\"custom_rules\":{\"\\udc00\":\"\\ud800\"}}"},
  };
  for (const auto& c : cases) expect_reencoded<fixture::Settings>(c);

  // The raw value found wherever it stands: after escaped keys and texts (which the reader
  // sees only unescaped), literals, numbers, skipped members and other raw values.
  const Case placed[] = {
      {R"({"website":[{"settings":{"rul\u0065sets":{"\u0061":true},"custom_rul\u0065s" :)"
       R"( ["\u0041" , "\/"]}}]})",
       R"({"id":"","ip":null,"website":[{"ip":null,"settings":{"rulesets":{"a":true},)"
       R"("rules":null,"custom_rules":["\u0041","\/"]}}]})"},
      {R"({"priority":-2,"enabled":true,"weight":1e2,"x":[1,{"y":"\u0041"},null,"\n"],)"
       R"("website":[{"ip":["\u0031"],"status":null,"settings":{"rules":{"a":"\t"},)"
       R"("custom_rules":"\u00e9"}}]})",
       R"({"id":"","ip":null,"priority":-2,"weight":100,"enabled":true,"website":[{"ip":["1"],)"
       R"("settings":{"rulesets":null,"rules":{"a":"\t"},"custom_rules":"\u00e9"}}]})"},
      {R"({"website":[{"settings":{"custom_rules":[ "\u0041", {"\/": true} ]}},)"
       R"({"settings":{"custom_rules":{ "\/" : ["\u0042"] }}}, {"settings":{"custom_rules":7}}]})",
       R"({"id":"","ip":null,"website":[{"ip":null,"settings":{"rulesets":null,"rules":null,)"
       R"("custom_rules":["\u0041",{"\/":true}]}},{"ip":null,"settings":{"rulesets":null,)"
       R"("rules":null,"custom_rules":{"\/":["\u0042"]}}},{"ip":null,"settings":)"
       R"({"rulesets":null,"rules":null,"custom_rules":7}}]})"},
  };
  for (const auto& c : placed) expect_reencoded<Server>(c);
}

// Documents made at random: raw values after texts, keys and skipped values full of escapes
// (which the reader sees only unescaped), literals and numbers. Each raw value is made twice,
// as it is put in the document and in its compact form, which the value must read as.
class PlacedDocument {
 public:
  explicit PlacedDocument(std::uint32_t seed) : rng_(seed) {}

  // A document, and the compact texts of its raw values: "value", then "values" in order
  // (empty for null).
  std::string make(std::string& value, std::vector<std::string>& values) {
    std::string doc = "{", unused;
    bool first = true;
    auto member = [&](std::string_view name) {
      if (!first) doc += ',';
      first = false;
      blank(doc);
      key(doc, name);
      blank(doc);
      doc += ':';
      blank(doc);
    };
    if (chance(2)) {
      member("texts");
      doc += '[';
      for (int n = pick(4); n > 0; --n) {
        text(doc, unused);
        if (n > 1) doc += ',';
      }
      doc += ']';
    }
    if (chance(2)) {
      member("x_skipped");
      any(doc, unused, 3);
    }
    member("value");
    value.clear();
    any(doc, value, 3);
    if (chance(2)) {
      member("x_later");
      any(doc, unused, 2);
    }
    member("values");
    doc += '[';
    values.clear();
    for (int n = pick(4); n > 0; --n) {
      blank(doc);
      any(doc, values.emplace_back(), 2);
      blank(doc);
      if (n > 1) doc += ',';
    }
    doc += "]}";
    if (value == "null") value.clear();
    for (std::string& v : values) {
      if (v == "null") v.clear();
    }
    return doc;
  }

 private:
  // Pieces of texts as written and as a compact copy writes them.
  static constexpr std::pair<std::string_view, std::string_view> kPieces[] = {
      {"a", "a"},
      {"\\u0041", "\\u0041"},
      {"\\/", "\\/"},
      {"\\\"", "\\\""},
      {"\\\\", "\\\\"},
      {"\\n", "\\n"},
      {"<", "\\u003c"},
      {"&>", "\\u0026\\u003e"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xe2\x80\xa9", "\\u2029"},
      {"\\u2028", "\\u2028"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\\u00e9", "\\u00e9"},
      {"\\uFFFD", "\\uFFFD"},
      {"\\ud800", "\\ud800"},
      {"\xff", "\xff"},
      {" , : ] } ", " , : ] } "},
  };

  bool chance(int one_in) { return pick(one_in) == 0; }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void blank(std::string& doc) {
    if (chance(3)) doc += std::array<std::string_view, 3>{" ", "\n\t", "\r\n  "}[pick(3)];
  }
  void text(std::string& doc, std::string& twin) {
    doc += '"';
    twin += '"';
    for (int n = pick(4); n > 0; --n) {
      const auto& [written, compact] = kPieces[pick(std::size(kPieces))];
      doc += written;
      twin += compact;
    }
    doc += '"';
    twin += '"';
  }
  // A member's key, its letters sometimes escaped.
  void key(std::string& doc, std::string_view name) {
    doc += '"';
    for (char c : name) {
      if (chance(4)) {
        char escaped[7];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
        doc += escaped;
      } else {
        doc += c;
      }
    }
    doc += '"';
  }
  void put(std::string& doc, std::string& twin, std::string_view token) {
    doc += token;
    twin += token;
  }
  void any(std::string& doc, std::string& twin, int depth) {
    switch (pick(depth > 0 ? 6 : 3)) {
      case 0:
        put(doc, twin,
            std::array<std::string_view, 6>{"null", "true", "false", "-0", "1.50E+3",
                                            "7"}[pick(6)]);
        break;
      case 1:
      case 2:
        text(doc, twin);
        break;
      case 3:
      case 4: {
        put(doc, twin, "[");
        for (int n = pick(4); n > 0; --n) {
          blank(doc);
          any(doc, twin, depth - 1);
          blank(doc);
          if (n > 1) put(doc, twin, ",");
        }
        put(doc, twin, "]");
        break;
      }
      default: {
        put(doc, twin, "{");
        for (int n = pick(4); n > 0; --n) {
          blank(doc);
          text(doc, twin);
          blank(doc);
          put(doc, twin, ":");
          blank(doc);
          any(doc, twin, depth - 1);
          if (n > 1) put(doc, twin, ",");
        }
        put(doc, twin, "}");
        break;
      }
    }
  }

  std::mt19937 rng_;
};

TEST(JsonBinding, FindsRawValuesWhereverTheyStand) {
  PlacedDocument maker(42);
  for (int i = 0; i < 3000; ++i) {
    std::string value;
    std::vector<std::string> values;
    const std::string doc = maker.make(value, values);
    auto placed = json::decode<Placed>(doc);
    ASSERT_TRUE(placed) << doc << ": " << placed.error().message();
    ASSERT_EQ(placed->Value.text(), value) << doc;
    ASSERT_EQ(placed->Values.size(), values.size()) << doc;
    for (std::size_t k = 0; k < values.size(); ++k) {
      ASSERT_EQ(placed->Values[k].text(), values[k]) << doc;
    }
  }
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

// Reading: key matching, null, wrong types, numbers, strings, syntax errors, depth.
#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"
#include "tests/platform/json/records.h"

namespace {

using fixture::Misc;
using fixture::Server;

struct KeyCase {
  std::string json;
  std::string id;
  std::uint64_t version;
  std::string kind;
};

TEST(JsonReader, MatchesKeysExactlyThenWithoutCase) {
  const KeyCase cases[] = {
      {R"({"id":"a"})", "a", 0, ""},
      {R"({"ID":"a","VeRsIoN":3})", "a", 3, ""},
      {R"({"Id":"a","id":"b"})", "b", 0, ""},  // the later of two matching keys wins
      {R"({"id":"b","ID":"a"})", "a", 0, ""},
      {"{\"ver\xC5\xBFion\":4}", "", 4, ""},    // long s folds to s
      {"{\"\xC4\xB0\x64\":\"x\"}", "", 0, ""},  // dotted capital I is not i
      {"{\"\xC4\xB1\x64\":\"x\"}", "", 0, ""},  // nor is dotless i
      {"{\"i\\u0064\":\"e\"}", "e", 0, ""},     // keys are compared after unescaping
      {R"({"zzz":{"id":"no","deep":[1,{"a":[]}]},"id":"x"})", "x", 0, ""},
      {R"({"id ":"x","i":"y"})", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto server = json::decode<Server>(c.json);
    ASSERT_TRUE(server) << c.json << ": " << server.error().message();
    EXPECT_EQ(server->Id, c.id) << c.json;
    EXPECT_EQ(server->Version, c.version) << c.json;
  }
  // The Kelvin sign folds to k.
  auto misc = json::decode<Misc>("{\"\xE2\x84\xAAIND\":\"k\"}");
  ASSERT_TRUE(misc);
  EXPECT_EQ(misc->Note, "k");
}

TEST(JsonReader, NullLeavesContainersAbsentAndScalarsAsTheyWere) {
  Server server;
  server.Id = "keep";
  server.Priority = 5;
  server.Ip = std::vector<std::string>{"1.1.1.1"};
  server.Website.emplace();
  ASSERT_FALSE(json::decode_into(
      R"({"id":null,"priority":null,"ip":null,"website":null,"enabled":null})", server));
  EXPECT_EQ(server.Id, "keep");
  EXPECT_EQ(server.Priority, 5);
  EXPECT_FALSE(server.Ip);
  EXPECT_FALSE(server.Website);

  Misc misc;
  misc.Note = "n";
  misc.Counts["a"] = 1;
  misc.Small = {1};
  ASSERT_FALSE(json::decode_into(R"({"kind":null,"counts":null,"small":null,"extra":null})", misc));
  EXPECT_FALSE(misc.Note);
  EXPECT_TRUE(misc.Counts.empty());
  EXPECT_TRUE(misc.Small.empty());
  EXPECT_TRUE(misc.Extra.is_null());

  auto settings = json::decode<fixture::Settings>(R"({"custom_rules":null,"rules":{}})");
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->CustomRules.empty());
  ASSERT_TRUE(settings->Rules);  // present but empty
  EXPECT_TRUE(settings->Rules->empty());
}

struct ErrorCase {
  std::string json;
  std::string message;
};

TEST(JsonReader, WrongTypeFailsNamingTheMember) {
  const ErrorCase cases[] = {
      {R"({"id":5})",
       "json: cannot unmarshal number into Go struct field Server.id of type string"},
      {R"({"ip":"1.2.3.4"})",
       "json: cannot unmarshal string into Go struct field Server.ip of type []string"},
      {R"({"ip":[1]})",
       "json: cannot unmarshal number into Go struct field Server.ip of type string"},
      {R"({"enabled":"yes"})",
       "json: cannot unmarshal string into Go struct field Server.enabled of type bool"},
      {R"({"name":[]})",
       "json: cannot unmarshal array into Go struct field Server.name of type string"},
      {R"({"website":{}})",
       "json: cannot unmarshal object into Go struct field Server.website of type "
       "[]fixture.Website"},
      {R"({"website":[{"domain":"a"},{"status":true}]})",
       "json: cannot unmarshal bool into Go struct field Website.website.status of type string"},
      {R"({"website":[{"settings":{"rulesets":{"a":"yes"}}}]})",
       "json: cannot unmarshal string into Go struct field Settings.website.settings.rulesets of "
       "type bool"},
      {R"({"website":[{"settings":[]}]})",
       "json: cannot unmarshal array into Go struct field Website.website.settings of type "
       "fixture.Settings"},
      {R"([])", "json: cannot unmarshal array into Go value of type fixture.Server"},
      {R"("x")", "json: cannot unmarshal string into Go value of type fixture.Server"},
      // Go reports the first wrong value, after checking the whole text.
      {R"({"id":5,"name":true})",
       "json: cannot unmarshal number into Go struct field Server.id of type string"},
      {R"({"zzz":1,"id":{"a":[1,2]},"name":"ok"})",
       "json: cannot unmarshal object into Go struct field Server.id of type string"},
      {R"({"id":5,})", "invalid character '}' looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    auto server = json::decode<Server>(c.json);
    ASSERT_FALSE(server) << c.json;
    EXPECT_EQ(server.error().message(), c.message) << c.json;
  }
}

TEST(JsonReader, IntegersTakeOnlyWholeNumbersInRange) {
  const ErrorCase refused[] = {
      {R"({"priority":1.5})", "number 1.5 into Go struct field Server.priority of type int64"},
      {R"({"priority":1.0})", "number 1.0 into Go struct field Server.priority of type int64"},
      {R"({"priority":1e2})", "number 1e2 into Go struct field Server.priority of type int64"},
      {R"({"priority":9223372036854775808})",
       "number 9223372036854775808 into Go struct field Server.priority of type int64"},
      {R"({"version":-1})", "number -1 into Go struct field Server.version of type uint64"},
      {R"({"version":18446744073709551616})",
       "number 18446744073709551616 into Go struct field Server.version of type uint64"},
      {R"({"weight":1e400})", "number 1e400 into Go struct field Server.weight of type float64"},
  };
  for (const auto& c : refused) {
    auto server = json::decode<Server>(c.json);
    ASSERT_FALSE(server) << c.json;
    EXPECT_EQ(server.error().message(), "json: cannot unmarshal " + c.message);
  }
  auto small = json::decode<Misc>(R"({"small":[1,2147483648]})");
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(),
            "json: cannot unmarshal number 2147483648 into Go struct field Misc.small of type "
            "int32");

  auto server = json::decode<Server>(
      R"({"priority":-9223372036854775808,"version":18446744073709551615,"weight":1e-400})");
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(server->Priority, INT64_MIN);
  EXPECT_EQ(server->Version, UINT64_MAX);
  EXPECT_EQ(server->Weight, 0.0);  // too small to represent reads as zero, as in Go
  EXPECT_EQ(json::decode<double>("0.1").value(), 0.1);
  EXPECT_EQ(json::decode<double>("9007199254740993").value(), 9007199254740992.0);
  EXPECT_EQ(json::decode<std::int64_t>("-0").value(), 0);
}

struct StringCase {
  std::string json;
  std::string text;
};

TEST(JsonReader, ReadsStringsAsGoDoes) {
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  const StringCase cases[] = {
      {R"("a\u00e9")", "a\xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\/\b\f\n\r\t\"\\")", "/\b\f\n\r\t\"\\"},
      // Lone surrogates read as U+FFFD.
      {R"("\ud800")", bad},
      {R"("\udc00x")", bad + "x"},
      {R"("\ud800\u0041")", bad + "A"},
      {R"("\ud800\ud83d\ude00")", bad + "\xF0\x9F\x98\x80"},
      // Every byte that does not start a valid sequence becomes one U+FFFD.
      {"\"a\xFF\x62\"", "a" + bad + "b"},
      {"\"\xE2\x80x\"", bad + bad + "x"},
      {"\"\xED\xA0\x80\"", bad + bad + bad},
      {"\"\xC0\x80\"", bad + bad},
      {"\"\xF4\x90\x80\x80\"", bad + bad + bad + bad},
      {"\"\xF0\x9F\x98\"", bad + bad + bad},
      {"\"\xE2\x82\xAC\"", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    auto text = json::decode<std::string>(c.json);
    ASSERT_TRUE(text) << c.json << ": " << text.error().message();
    EXPECT_EQ(*text, c.text) << c.json;
  }
  auto map = json::decode<std::map<std::string, int>>("{\"a\xFF\":1,\"\\ud800\":2}");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->count("a" + bad), 1u);
  EXPECT_EQ(map->count(bad), 1u);
}

struct SyntaxCase {
  std::string json;
  std::string message;
  std::size_t offset;
};

TEST(JsonReader, SyntaxErrorsHaveGoTextsAndOffsets) {
  const std::string end = "unexpected end of JSON input";
  const SyntaxCase cases[] = {
      {"", end, 0},
      {" \n", end, 2},
      {"[1,", end, 3},
      {R"({"a")", end, 4},
      {R"(["a)", end, 3},
      {"-", end, 1},
      {"1.", end, 2},
      {"1e+", end, 3},
      {"tru", end, 3},
      {"x", "invalid character 'x' looking for beginning of value", 0},
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {"'a'", "invalid character '\\'' looking for beginning of value", 0},
      {"\xFF", "invalid character '\xC3\xBF' looking for beginning of value", 0},
      {"\x80", "invalid character '\\u0080' looking for beginning of value", 0},
      {R"({"a" 1})", "invalid character '1' after object key", 5},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair", 7},
      {"[1 2]", "invalid character '2' after array element", 3},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 7},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 1},
      {"1 2", "invalid character '2' after top-level value", 2},
      {"01", "invalid character '1' after top-level value", 1},
      {R"({"a":1}})", "invalid character '}' after top-level value", 7},
      {"-a", "invalid character 'a' in numeric literal", 1},
      {"1.a", "invalid character 'a' after decimal point in numeric literal", 2},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 2},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", 3},
      {"nil", "invalid character 'i' in literal null (expecting 'u')", 1},
      {"fals3", "invalid character '3' in literal false (expecting 'e')", 4},
      {"\"a\x01\"", "invalid character '\\x01' in string literal", 2},
      {"\"a\tb\"", "invalid character '\\t' in string literal", 2},
      {R"("\x")", "invalid character 'x' in string escape code", 2},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape", 5},
  };
  for (const auto& c : cases) {
    json::Any value;
    std::size_t offset = 12345;
    platform::Error e = json::decode_into(c.json, value, &offset);
    ASSERT_TRUE(e) << c.json;
    EXPECT_EQ(e.code(), json::errc::syntax) << c.json;
    EXPECT_EQ(e.message(), c.message) << c.json;
    EXPECT_EQ(offset, c.offset) << c.json;
  }
}

TEST(JsonReader, AcceptsOnlyWhiteSpaceAroundTheValue) {
  for (std::string ok : {"{}", " {} ", "\t\r\n{}\n\t\r "}) {
    EXPECT_TRUE(json::decode<Server>(ok)) << ok;
  }
  for (std::string bad : {"{}x", "{}\f", "{} {}", "\xC2\xA0{}"}) {
    EXPECT_FALSE(json::decode<Server>(bad)) << bad;
  }
}

TEST(JsonReader, NestsTenThousandLevelsAndNoMore) {
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  const std::string arrays = nested(10000, "[", "]");
  // Into an any-value, into an unknown member (skipped), into a raw member.
  EXPECT_EQ(json::reencode_any(arrays).value(), arrays);
  EXPECT_TRUE(json::decode<Server>(R"({"zzz":)" + nested(9999, "[", "]") + "}"));
  auto settings =
      json::decode<fixture::Settings>(R"({"custom_rules":)" + nested(9999, "[", "]") + "}");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->CustomRules.text(), nested(9999, "[", "]"));

  std::size_t offset = 0;
  json::Any value;
  platform::Error e = json::decode_into(nested(10001, "[", "]"), value, &offset);
  EXPECT_EQ(e.message(), "exceeded max depth");
  EXPECT_EQ(offset, 10000u);
  EXPECT_TRUE(json::decode<Server>(R"({"zzz":)" + nested(10000, "[", "]") + "}").has_error());
}

TEST(JsonReader, ReadsOneMemberOfTheTopLevelObject) {
  struct Case {
    std::string json;
    std::uint64_t version;
  };
  const Case cases[] = {
      {R"({"version":7})", 7},
      {R"({"domain":"a","VERSION":8,"options":{"version":1}})", 8},
      {R"({"version":1,"version":2})", 2},
      {R"({"a":{"version":9}})", 0},
      {R"({})", 0},
      {R"({"version":null})", 0},
  };
  for (const auto& c : cases) {
    auto version = json::decode_member<std::uint64_t>(c.json, "version");
    ASSERT_TRUE(version) << c.json;
    EXPECT_EQ(*version, c.version) << c.json;
  }
  for (std::string bad :
       {R"({"version":"7"})", R"({"version":-1})", "not json", "[1]", R"({"version":7)"}) {
    EXPECT_FALSE(json::decode_member<std::uint64_t>(bad, "version")) << bad;
  }
}

}  // namespace

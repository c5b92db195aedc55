// Any JSON value written again as Go writes a decoded interface{}.
#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"

namespace {

namespace json = platform::json;

// For refused input, out holds the expected error message instead of the rewritten JSON.
struct Case {
  std::string in;
  std::string out;
};

TEST(JsonAny, ReencodesWithSortedKeysAndFloat64Numbers) {
  const Case cases[] = {
      {R"({"b":1.0,"a":[true,null]})", R"({"a":[true,null],"b":1})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"z":{"y":1,"x":{"w":0,"v":[{"b":1,"a":2}]}}})",
       R"({"z":{"x":{"v":[{"a":2,"b":1}],"w":0},"y":1}})"},
      {"{\"\xC3\xA9\":1,\"z\":2,\"A\":3,\"\":4}", "{\"\":4,\"A\":3,\"z\":2,\"\xC3\xA9\":1}"},
      {R"({"ab":1,"a":2,"a\u0000":3})", R"({"a":2,"a\u0000":3,"ab":1})"},
      {R"([1E2, -0.0, 0.5e-6, 1e21, 12345678901234567890, 1e-400])",
       "[100,-0,5e-7,1e+21,12345678901234567000,0]"},
      {R"({"t":"<\u003e&\u2028 \ud800 \u00e9"})",
       "{\"t\":\"\\u003c\\u003e\\u0026\\u2028 \xEF\xBF\xBD \xC3\xA9\"}"},
      {"[\"\xFF\"]", "[\"\xEF\xBF\xBD\"]"},
      {" [ ] ", "[]"},
      {"{ }", "{}"},
      {R"("x")", R"("x")"},
      {"null", "null"},
      {"-12.5", "-12.5"},
  };
  for (const auto& c : cases) {
    auto out = json::reencode_any(c.in);
    ASSERT_TRUE(out) << c.in << ": " << out.error().message();
    EXPECT_EQ(*out, c.out) << c.in;
  }
}

TEST(JsonAny, RefusesWhatGoRefuses) {
  // Overflow is refused although underflow is not, and the message quotes the number as it was
  // written, even from inside an array.
  const Case cases[] = {
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {R"({"a":[-1e999]})", "json: cannot unmarshal number -1e999 into Go value of type float64"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto out = json::reencode_any(c.in);
    ASSERT_FALSE(out) << c.in;
    EXPECT_EQ(out.error().message(), c.out) << c.in;
  }
}

TEST(JsonAny, HandlesDeepNestingWithoutRecursion) {
  std::string in, out;
  // Each level has "b" before "a", so sorting must hold back every "b":0 until the whole nested
  // value is written; that is why all 10000 of them close the expected output.
  for (int i = 0; i < 10000; ++i) in += R"({"b":0,"a":)";
  in += "1";
  for (int i = 0; i < 10000; ++i) in += "}";
  for (int i = 0; i < 10000; ++i) out += R"({"a":)";
  out += "1";
  for (int i = 0; i < 10000; ++i) out += R"(,"b":0})";
  auto reencoded = json::reencode_any(in);
  ASSERT_TRUE(reencoded);
  EXPECT_EQ(*reencoded, out);

  // Copies and destruction of a deep value are flat too.
  auto value = json::decode<json::Any>(in);
  ASSERT_TRUE(value);
  json::Any copy = *value;
  EXPECT_EQ(json::encode(copy), out);
}

// Every kind of value at the top, read into an any-value and written again (the tree path
// alone; reencode_any takes these in its one pass).
TEST(JsonAny, HoldsEveryKindAtTheTop) {
  const Case cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"2.5", "2.5"},
      {R"("s")", R"("s")"},
      {R"([1,[2,3],{}])", R"([1,[2,3],{}])"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
  };
  for (const auto& c : cases) {
    json::Any value;
    // decode_into returns an error, so false means success. A decoder that merged instead of
    // replacing would leave "x" in the object case, giving {"a":2,"x":[1]}.
    ASSERT_FALSE(json::decode_into(R"({"x":[1]})", value));  // a value to replace
    ASSERT_FALSE(json::decode_into(c.in, value)) << c.in;
    EXPECT_EQ(value.is_null(), c.in == "null") << c.in;
    EXPECT_EQ(json::encode(value), c.out) << c.in;
  }
}

}  // namespace

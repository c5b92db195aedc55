// Query parsing with Go's separator and error rules, and Values encoding.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/url/error.h"
#include "platform/url/values.h"

namespace platform::url {
namespace {

using Pairs = std::vector<std::pair<std::string, std::vector<std::string>>>;

Pairs pairs_of(const Values& v) {
  Pairs out;
  for (const auto& [name, values] : v) out.emplace_back(name, values);
  return out;
}

TEST(ParseQuery, PairsAndErrors) {
  struct Case {
    std::string_view query;
    Pairs want;
    std::string_view error;  // empty: no error
  };
  const Case cases[] = {
      {"", {}, ""},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, ""},
      {"q=go+language&x=a%2Bb&y=%C3%A9",
       {{"q", {"go language"}}, {"x", {"a+b"}}, {"y", {"\xC3\xA9"}}},
       ""},
      {"a&b=&=c&&", {{"", {"c"}}, {"a", {""}}, {"b", {""}}}, ""},
      {"a=b=c", {{"a", {"b=c"}}}, ""},
      {"a+b=c+d", {{"a b", {"c d"}}}, ""},
      // ';' no longer separates pairs: the whole pair is dropped.
      {"a=1;b=2", {}, "invalid semicolon separator in query"},
      {"a=1&b=2;c=3&d=4", {{"a", {"1"}}, {"d", {"4"}}}, "invalid semicolon separator in query"},
      {"a=%3B", {{"a", {";"}}}, ""},
      // A bad escape in the name or the value drops the pair; parsing goes on.
      {"a=%zz&b=2", {{"b", {"2"}}}, R"(invalid URL escape "%zz")"},
      {"%zz=1&b=2", {{"b", {"2"}}}, R"(invalid URL escape "%zz")"},
      {"a=%zz&b=%yy&c=3", {{"c", {"3"}}}, R"(invalid URL escape "%zz")"},
      {"a=%4", {}, R"(invalid URL escape "%4")"},
      // A semicolon error wins over an escape error, whichever came first.
      {"a=%zz&b;c&d=1", {{"d", {"1"}}}, "invalid semicolon separator in query"},
      {"b;c&a=%zz", {}, "invalid semicolon separator in query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const ParsedQuery got = parse_query(c.query);
    EXPECT_EQ(pairs_of(got.values), c.want);
    if (c.error.empty()) {
      EXPECT_FALSE(got.error) << got.error.message();
    } else {
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error.message(), c.error);
    }
  }
}

TEST(ParseQuery, SemicolonErrorHasItsCode) {
  EXPECT_EQ(parse_query("a;b").error.code(), make_error_code(errc::semicolon_separator));
  EXPECT_EQ(parse_query("a=%zz").error.code(), make_error_code(errc::invalid_escape));
}

TEST(ParseQuery, AddsToExistingValues) {
  Values v;
  v.add("ip", "body");
  EXPECT_FALSE(parse_query("ip=query&x=1", v));
  EXPECT_EQ(pairs_of(v), (Pairs{{"ip", {"body", "query"}}, {"x", {"1"}}}));
}

TEST(Values, AccessAndChange) {
  Values v;
  EXPECT_EQ(v.get("a"), "");
  EXPECT_TRUE(v.all("a").empty());
  v.add("a", "1");
  v.add("a", "2");
  EXPECT_EQ(v.get("a"), "1");
  EXPECT_EQ(v.all("a").size(), 2u);
  v.set("a", "3");
  EXPECT_EQ(pairs_of(v), (Pairs{{"a", {"3"}}}));
  v.set("b", "");
  EXPECT_TRUE(v.has("b"));
  EXPECT_EQ(v.get("b"), "");
  v.erase("a");
  v.erase("missing");
  EXPECT_EQ(pairs_of(v), (Pairs{{"b", {""}}}));
}

TEST(Values, EncodeSortsNamesBytewiseAndKeepsValueOrder) {
  Values v;
  EXPECT_EQ(v.encode(), "");
  v.add("b", "2");
  v.add("a", "x y");
  v.add("b", "1");
  v.add("B", "");
  v.add("A&", "=/;");
  v.add("", "e");
  EXPECT_EQ(v.encode(), "=e&A%26=%3D%2F%3B&B=&a=x+y&b=2&b=1");

  const ParsedQuery back = parse_query(v.encode());
  EXPECT_FALSE(back.error);
  EXPECT_EQ(back.values, v);
}

}  // namespace
}  // namespace platform::url

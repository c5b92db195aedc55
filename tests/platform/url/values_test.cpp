// Query parsing with Go's separator and error rules, and Values encoding.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/url/error.h"
#include "platform/url/escape.h"
#include "platform/url/values.h"

namespace platform::url {
namespace {

using Pairs = std::vector<std::pair<std::string, std::vector<std::string>>>;

Pairs pairs_of(const Values& v) {
  Pairs out;
  for (const auto& [name, values] : v) {
    out.emplace_back(std::string(name), std::vector<std::string>(values.begin(), values.end()));
  }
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

// Pairs by the hundred thousand, in the shapes that cross the parser's batches (names
// repeated in a row or interleaved, many distinct names in falling order, names alike in
// their first bytes, a value larger than a batch), come out as a map of lists has them.
TEST(ParseQuery, ManyPairsAsAMapOfListsHasThem) {
  using Pair = std::pair<std::string, std::string>;
  auto generated = [](std::size_t count, auto pair_at) {
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < count; ++i) pairs.push_back(pair_at(i));
    return pairs;
  };
  struct Case {
    const char* name;
    std::vector<Pair> pairs;
  };
  const Case cases[] = {
      {"one name, empty values", generated(200'000,
                                           [](std::size_t) {
                                             return Pair{"a", ""};
                                           })},
      {"two names in turn", generated(100'000,
                                      [](std::size_t i) {
                                        return Pair{i % 2 ? "b" : "a", std::to_string(i)};
                                      })},
      {"distinct names, falling", generated(60'000,
                                            [](std::size_t i) {
                                              return Pair{std::to_string(1'000'000 - i), "v"};
                                            })},
      {"names alike in their first bytes",
       generated(40'000,
                 [](std::size_t i) {
                   return Pair{"0123456789" + std::to_string(i % 997), std::to_string(i)};
                 })},
      {"names with a zero byte or none",
       generated(30'000,
                 [](std::size_t i) {
                   return Pair{i % 3 == 0 ? std::string("a") : std::string("a\0", 2 + i % 2),
                               std::string(i % 5, '\xff')};
                 })},
      {"a value larger than a batch among small ones",
       generated(20'000,
                 [](std::size_t i) {
                   return Pair{std::to_string(i % 13),
                               i == 7'000 ? std::string(600'000, '%') : std::string("x")};
                 })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string query;
    std::map<std::string, std::vector<std::string>> want;
    for (const auto& [name, value] : c.pairs) {
      if (!query.empty()) query += '&';
      query += query_escape(name) + '=' + query_escape(value);
      want[name].push_back(value);
    }
    const ParsedQuery got = parse_query(query);
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(got.values.size(), want.size());
    EXPECT_EQ(pairs_of(got.values), Pairs(want.begin(), want.end()));
    for (const auto& [name, values] : want) {
      ASSERT_TRUE(got.values.has(name)) << name;
      ASSERT_EQ(got.values.get(name), values.front()) << name;
      // A name between two held ones is found only when held.
      const std::string after = name + '\x7f';
      ASSERT_EQ(got.values.has(after), want.count(after) == 1) << after;
    }
    EXPECT_FALSE(got.values.has("missing"));
  }
}

// In steps of about kQueryStepBytes of pairs each, with the errors of the whole: an escape error in
// an early step stays unless a semicolon comes later, and the values arrive at the end.
TEST(ParseQuery, InStepsAsAtOnce) {
  std::string filler = "a=x";
  while (filler.size() < 3 * platform::url::kQueryStepBytes) filler += "&a=xxxxxxxxxxxx";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {filler + "&ip=1", ""},
      {"b=%zz&" + filler + "&ip=1", "invalid URL escape \"%zz\""},
      {"b=%zz&" + filler + "&c;d&ip=1", "invalid semicolon separator in query"},
      // One pair of several steps' length, its '=' and ';' found across them.
      {"ip=1&a" + std::string(3 * platform::url::kQueryStepBytes, 'x') + "=y", ""},
      {"ip=1&a" + std::string(3 * platform::url::kQueryStepBytes, 'x') + ";=y",
       "invalid semicolon separator in query"},
  };
  for (const auto& [query, error] : cases) {
    Values values;
    platform::url::QueryParsing parsing(query, values);
    std::size_t steps = 1;
    while (!parsing.step()) {
      EXPECT_TRUE(values.empty());
      ++steps;
    }
    EXPECT_GE(steps, 3u);
    EXPECT_EQ(parsing.error().message(), error.empty() ? parsing.error().message() : error);
    EXPECT_EQ(static_cast<bool>(parsing.error()), !error.empty());
    EXPECT_EQ(values, parse_query(query).values);
    EXPECT_EQ(values.get("ip"), "1");
  }
}

// A copy shares what it copies, and values added to it, by parsing or one by one, stand
// after the copied ones without changing the original; the result equals the same values
// held in one table.
TEST(Values, CopiesAndAddedValues) {
  const Values body = parse_query("ip=1.1.1.1&b=x&ip=3.3.3.3").values;
  Values form = body;
  EXPECT_FALSE(parse_query("q=1&ip=2.2.2.2", form));
  EXPECT_EQ(pairs_of(form),
            (Pairs{{"b", {"x"}}, {"ip", {"1.1.1.1", "3.3.3.3", "2.2.2.2"}}, {"q", {"1"}}}));
  EXPECT_EQ(form.size(), 3u);
  EXPECT_EQ(form.get("ip"), "1.1.1.1");
  EXPECT_EQ(form.get("q"), "1");
  ASSERT_EQ(form.all("ip").size(), 3u);
  EXPECT_EQ(form.all("ip")[2], "2.2.2.2");
  EXPECT_EQ(pairs_of(body), (Pairs{{"b", {"x"}}, {"ip", {"1.1.1.1", "3.3.3.3"}}}));
  EXPECT_EQ(form, parse_query(form.encode()).values);
  EXPECT_FALSE(form == body);

  form.add("ip", "4.4.4.4");
  form.add("a", "");
  EXPECT_EQ(pairs_of(form), (Pairs{{"a", {""}},
                                   {"b", {"x"}},
                                   {"ip", {"1.1.1.1", "3.3.3.3", "2.2.2.2", "4.4.4.4"}},
                                   {"q", {"1"}}}));
  form.set("ip", "5.5.5.5");
  form.erase("b");
  EXPECT_EQ(pairs_of(form), (Pairs{{"a", {""}}, {"ip", {"5.5.5.5"}}, {"q", {"1"}}}));
  EXPECT_EQ(pairs_of(body), (Pairs{{"b", {"x"}}, {"ip", {"1.1.1.1", "3.3.3.3"}}}));

  Values moved = std::move(form);
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_TRUE(form.empty());  // NOLINT(bugprone-use-after-move): what a move leaves
  EXPECT_EQ(form.begin(), form.end());

  // Lists are equal by their values, wherever these are held.
  Values split = parse_query("ip=1.1.1.1").values;
  EXPECT_FALSE(parse_query("ip=3.3.3.3", split));
  EXPECT_TRUE(split.all("ip") == body.all("ip"));
  EXPECT_FALSE(split.all("ip") == form.all("ip"));
}

}  // namespace
}  // namespace platform::url

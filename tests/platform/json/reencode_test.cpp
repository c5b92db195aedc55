// The single-pass re-encoder of any JSON against the tree path (an Any built by the decoder,
// then written): the same bytes for every input, and the same error where there is one.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/json/reencode.h"

namespace {

namespace json = platform::json;
namespace detail = platform::json::detail;

// Checks reencode_any (the single pass, falling back to the tree path) against the tree
// path alone. Returns whether the single pass took the input on its own.
bool expect_same(const std::string& in) {
  auto tree = detail::reencode_any_tree(in);
  auto any = json::reencode_any(in);
  std::string fast;
  const bool handled = detail::reencode_any_fast(in, fast);
  if (tree) {
    EXPECT_TRUE(any) << in;
    if (any) {
      EXPECT_EQ(*any, *tree) << in;
    }
    if (handled) {
      EXPECT_EQ(fast, *tree) << in;
    }
  } else {
    EXPECT_FALSE(handled) << in;
    EXPECT_FALSE(any) << in;
    if (!any) {
      EXPECT_EQ(any.error().message(), tree.error().message()) << in;
    }
  }
  return handled;
}

TEST(JsonReencode, AgreesWithTheTreePathOnStrings) {
  const std::string cases[] = {
      R"(["\"\\\/\b\f\n\r\t"])",
      R"(["\u0000\u001f\u007f\u0020\u003c\u003e\u0026<>&"])",
      R"(["\u2028\u2029)"
      "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA\"]",
      R"(["\ud83d\ude00 \uD83D\uDE00 \u00e9\u00E9 \uffff \u0800"])",
      R"(["\ud800"])",
      R"(["\udc00"])",
      R"(["\ud800\ud800\udc00"])",
      R"(["\ud800\u0041"])",
      R"(["\ud800x"])",
      R"(["x\ud800"])",
      R"(["\udbff\udfff"])",
      "[\"\xFF\"]",
      "[\"\xC0\x80\"]",
      "[\"\xE0\x80\x80\"]",
      "[\"\xED\xA0\x80\"]",
      "[\"\xF4\x90\x80\x80\"]",
      "[\"\xF0\x9F\x98\"]",
      "[\"\xE2\x82\"]",
      "[\"\xC3\"]",
      "[\"\xC3\\u00a9\"]",
      "[\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD\"]",
      "[\"0123456789abcdef0123456789abcdef<0123456789abcdef\xFF\"]",
      "[\"\x7F\"]",
      R"(["", "a", "0123456789abcdefg"])",
  };
  for (const auto& c : cases) EXPECT_TRUE(expect_same(c)) << c;
}

TEST(JsonReencode, AgreesWithTheTreePathOnKeys) {
  const std::string cases[] = {
      R"({"b":1,"a":2,"c":3})",
      R"({"a":1,"b":2,"a":3,"b":4,"a":5})",
      R"({"a":1,"\u0061":2})",
      R"({"\u0061":1,"a":2})",
      R"({"a\u0000":1,"a":2,"a\u0000b":3})",
      R"({"abcdefgh1":1,"abcdefgh":2,"abcdefgh0":3,"abcdefg":4})",
      "{\"\xC3\xA9\":1,\"z\":2,\"\xFF\":3,\"\xEF\xBF\xBD\":4,\"\\ufffd\":5}",
      "{\"<\":1,\"&\":2,\">\":3,\"\\u2028\":4,\"\xE2\x80\xA9\":5}",
      R"({"\ud800":1,"\udc00":2})",
      R"({"":1,"":2})",
      R"({"x":{"b":{"d":1,"c":2},"a":[{"z":1,"y":2},{}]},"w":[]})",
      R"({"k":{"b":1,"a":2,"b":{"y":1,"x":2}}})",
  };
  for (const auto& c : cases) EXPECT_TRUE(expect_same(c)) << c;
  // Objects of more than a few members.
  std::string wide = "{";
  for (int i = 0; i < 200; ++i) {
    if (i) wide += ",";
    wide += "\"k" + std::to_string((i * 37) % 101) + "\":" + std::to_string(i);
  }
  EXPECT_TRUE(expect_same(wide + "}"));
}

TEST(JsonReencode, AgreesWithTheTreePathOnNumbers) {
  const std::string numbers[] = {"0",
                                 "-0",
                                 "0.0",
                                 "-0.0",
                                 "0e5",
                                 "-0E-5",
                                 "0.000e+3",
                                 "1",
                                 "-1",
                                 "10",
                                 "1.0",
                                 "1.50",
                                 "2.5E+3",
                                 "3e2",
                                 "100e-2",
                                 "0.1",
                                 "0.30000000000000004",
                                 "123456.789e3",
                                 "999999999999999",
                                 "-999999999999999",
                                 "1000000000000000",
                                 "9999999999999999",
                                 "12345678901234567890",
                                 "123456789012345678901234567890",
                                 "1e20",
                                 "1e21",
                                 "-1e21",
                                 "9.99999999999999e20",
                                 "999999999999999e6",
                                 "999999999999999.9e6",
                                 "1e-6",
                                 "1e-7",
                                 "0.000001",
                                 "0.0000001",
                                 "0.00000123",
                                 "1.5e-6",
                                 "100e-8",
                                 "1e-400",
                                 "-1e-400",
                                 "4.9e-324",
                                 "5e-324",
                                 "2.2250738585072014e-308",
                                 "1.7976931348623157e308",
                                 "1.7976931348623159e308",
                                 "1e308",
                                 "1e309",
                                 "1e400",
                                 "-1e400",
                                 "1e00000000000000000002",
                                 "0.1e-00007",
                                 "12345.678901234567",
                                 "0.000123",
                                 "123456789.12345",
                                 "1234567890.12345",
                                 "1E+2",
                                 "5e-1",
                                 "50e-1",
                                 "0.00001e1",
                                 "1e0",
                                 "1e-0",
                                 "1e+0"};
  for (const auto& n : numbers) {
    expect_same(n);
    expect_same("[" + n + "]");
  }
}

TEST(JsonReencode, AgreesWithTheTreePathOnLayoutAndNesting) {
  const std::string cases[] = {
      " \t\r\n{ \"a\" : [ 1 , true , false , null , { } , [ ] ] , \"b\" : \"x\" } \n",
      "true",
      "false",
      "null",
      "\"s\"",
      "[]",
      "{}",
      "[[[]]]",
      "[{\"a\":[{\"b\":{}}]}]",
  };
  for (const auto& c : cases) EXPECT_TRUE(expect_same(c)) << c;
  // Go's limit of 10,000 levels holds in the single pass; one more is an error.
  for (int depth : {9999, 10000, 10001}) {
    const bool within = depth <= 10000;
    EXPECT_EQ(expect_same(std::string(depth, '[') + std::string(depth, ']')), within) << depth;
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    EXPECT_EQ(expect_same(objects), within) << depth;
  }
  // Unsorted objects nested deeply: the single pass hands them to the tree path.
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += R"({"b":0,"a":)";
  deep += "1" + std::string(3000, '}');
  expect_same(deep);
}

TEST(JsonReencode, FailsAsTheTreePathDoes) {
  const std::string cases[] = {"",
                               " ",
                               "{",
                               "[",
                               "[1,]",
                               "[1 2]",
                               "{\"a\" 1}",
                               "{\"a\":1,}",
                               "{\"a\":1 \"b\":2}",
                               "{1:2}",
                               "tru",
                               "nul",
                               "fals",
                               "trux",
                               "01",
                               "-01",
                               "1.",
                               "1.e5",
                               "1e",
                               "1e+",
                               "-",
                               "+1",
                               ".5",
                               "\"abc",
                               "\"\x01\"",
                               "\"\\x\"",
                               "\"\\u12g4\"",
                               "\"\\u123\"",
                               "[1]x",
                               "[1]]",
                               "{}}",
                               "\"\\",
                               "nan",
                               "[\"a\"\"b\"]",
                               "{\"a\"}",
                               "[1e400, 1]",
                               "{\"a\":-1e999,\"a\":1}",
                               "\xEF\xBB\xBF{}",
                               "[1,\"\\ud800\",1e999]",
                               "[\"\\ud800\" 1]"};
  for (const auto& c : cases) expect_same(c);
}

// Random documents: keys from a small set (so that duplicates and reordering are common),
// numbers of every form, strings with escapes and bytes of every kind, random white space;
// then the same documents with a byte dropped or changed, to compare errors too.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0);
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void space(std::string& out) {
    static const char* kinds[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
    out += kinds[pick(7)];
  }

  void value(std::string& out, int depth) {
    space(out);
    const int kind = depth > 6 ? pick(4) : pick(7);
    switch (kind) {
      case 0:
        number(out);
        break;
      case 1:
        string(out);
        break;
      case 2:
        out += pick(3) == 0 ? "null" : pick(2) ? "true" : "false";
        break;
      case 3:
        number(out);
        break;
      case 4:
      case 5: {
        out += '{';
        const int n = pick(7);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          space(out);
          static const char* keys[] = {"\"a\"",       "\"b\"",    "\"ab\"",       "\"a\\u0000\"",
                                       "\"\\u0062\"", "\"zz\"",   "\"Z\"",        "\"\xC3\xA9\"",
                                       "\"\xFF\"",    "\"k<&>\"", "\"abcdefgh\"", "\"abcdefghi\""};
          out += keys[pick(12)];
          space(out);
          out += ':';
          value(out, depth + 1);
        }
        space(out);
        out += '}';
        break;
      }
      default: {
        out += '[';
        const int n = pick(5);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          value(out, depth + 1);
        }
        space(out);
        out += ']';
      }
    }
    space(out);
  }

  void digits(std::string& out, int n, bool leading_nonzero) {
    for (int i = 0; i < n; ++i) {
      out += static_cast<char>('0' + (i == 0 && leading_nonzero ? 1 + pick(9) : pick(10)));
    }
  }

  void number(std::string& out) {
    if (pick(2)) out += '-';
    if (pick(4) == 0) {
      out += '0';
    } else {
      digits(out, 1 + pick(pick(3) ? 6 : 22), true);
    }
    if (pick(2)) {
      out += '.';
      digits(out, 1 + pick(pick(3) ? 4 : 20), false);
    }
    if (pick(3) == 0) {
      out += pick(2) ? 'e' : 'E';
      if (pick(2)) out += pick(2) ? '+' : '-';
      digits(out, 1 + pick(3), false);
    }
  }

  void string(std::string& out) {
    static const char* pieces[] = {"a",
                                   "xyz",
                                   "0123456789abcdefXYZ",
                                   " ",
                                   "<",
                                   ">",
                                   "&",
                                   "\\\"",
                                   "\\\\",
                                   "\\/",
                                   "\\n",
                                   "\\t",
                                   "\\b",
                                   "\\u0000",
                                   "\\u001F",
                                   "\\u003C",
                                   "\\u00e9",
                                   "\\u2028",
                                   "\\ud83d\\ude00",
                                   "\\ud800",
                                   "\\udfff",
                                   "\xC3\xA9",
                                   "\xE2\x80\xA8",
                                   "\xE2\x80\xA9",
                                   "\xF0\x9F\x98\x80",
                                   "\xFF",
                                   "\xC3",
                                   "\xE2\x82",
                                   "\xED\xA0\x80",
                                   "\x7F"};
    out += '"';
    const int n = pick(6);
    for (int i = 0; i < n; ++i) out += pieces[pick(30)];
    out += '"';
  }

  std::mt19937 rng_;
};

TEST(JsonReencode, AgreesWithTheTreePathOnGeneratedDocuments) {
  Generator generate(20240501);
  std::mt19937 rng(7);
  int handled = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string doc = generate.document();
    handled += expect_same(doc);
    if (doc.empty()) continue;
    std::string broken = doc;
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, doc.size() - 1)(rng);
    if (i % 2) {
      broken.erase(at, 1);
    } else {
      static const char bytes[] = "{}[]:,\"\\ 0.eE-x\x01\xFF";
      broken[at] = bytes[std::uniform_int_distribution<int>(0, sizeof bytes - 2)(rng)];
    }
    expect_same(broken);
  }
  // Only numbers beyond float64 send a valid document to the tree path.
  EXPECT_GT(handled, 2000);
}

}  // namespace

// Writing: string escaping, Go's float64 form, compacting raw JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/json/writer.h"

namespace {

namespace json = platform::json;

// Held as std::string, not C strings, so an input can contain a NUL byte. The whole-string test
// puts the surrounding quotes in out; the position test leaves them off and adds them itself.
struct TextCase {
  std::string in;
  std::string out;
};

TEST(JsonWriter, EscapesStringsAsGoDoes) {
  const TextCase cases[] = {
      {"plain / text", R"("plain / text")"},
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      {"\"q\" \\", R"("\"q\" \\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xE2\x80\xA8\x62\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},  // U+202A is not a separator
      {"a\xFF", R"("a\ufffd")"},
      {"\xE2\x80", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC1\xBF", R"("\ufffd\ufffd")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::encode_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// Strings are checked in pieces of 4, 8, 16 and 32 bytes: an escape is found wherever it
// sits, at every length around those sizes, and text already in the buffer is kept.
TEST(JsonWriter, EscapesFoundAtEveryPositionAndLength) {
  const TextCase specials[] = {
      {"\"", "\\\""},           {"\\", "\\\\"},
      {"<", "\\u003c"},         {"&", "\\u0026"},
      {"\x01", "\\u0001"},      {"\x1f", "\\u001f"},
      {"\xff", "\\ufffd"},      {"\xE2\x80\xA8", "\\u2028"},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (std::size_t n = 0; n <= 40; ++n) {
    for (std::size_t at = 0; at <= n; ++at) {
      for (const TextCase& special : specials) {
        // n plain bytes with a special one at position at (none when at == n).
        std::string in(n, 'a');
        // Varied letters make a chunk that is dropped, repeated or misplaced show up in the
        // comparison.
        for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<char>('a' + i % 26);
        std::string want = '"' + in + '"';
        if (at < n) {
          in.replace(at, 1, special.in);
          want = '"' + in.substr(0, at) + special.out + in.substr(at + special.in.size()) + '"';
        }
        std::string out = "x";
        json::encode_string(out, in);
        ASSERT_EQ(out, "x" + want) << "length " << n << ", special at " << at;
      }
    }
  }
}

TEST(JsonWriter, WritesNumbersInGoFloat64Form) {
  struct Case {
    double value;
    std::string text;
  };
  // Exponent form starts at 1e21 and below 1e-6. 9007199254740993 is 2^53 + 1, which a double
  // can't hold, so the literal itself rounds to ...992.
  const Case cases[] = {
      {1.0, "1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {1e-100, "1e-100"},
      {-1.5e300, "-1.5e+300"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::encode_number(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
  }
  std::string out;
  // A float must get its own shortest digits; widened to double first, it would print as
  // 0.10000000149011612.
  json::encode_number(out, 0.1f);
  EXPECT_EQ(out, "0.1");
}

TEST(JsonWriter, CompactsRawJsonKeepingEverythingElse) {
  struct Case {
    std::string in;
    std::string out;
    // Brackets, keys and scalars count, commas and colons don't: { "a" [ 1.0 2e3 "x y" ] } is 8.
    std::size_t tokens;
    std::size_t used;  // bytes of in up to the value's end
  };
  // Leading space counts towards used but trailing text doesn't, so the first case ends at 33 of
  // 34 bytes and "-1.5e3]" stops at 6. Number spelling and existing escapes are kept.
  const Case cases[] = {
      {" { \"a\" : [ 1.0 , 2e3 ,\n\t\"x y\" ] } ", R"({"a":[1.0,2e3,"x y"]})", 8, 33},
      {R"(["\u00e9\"  \\", "\\"] ,)", R"(["\u00e9\"  \\","\\"])", 4, 22},
      {R"({"h":"<a href='x'>&</a>"}})", R"({"h":"\u003ca href='x'\u003e\u0026\u003c/a\u003e"})", 4,
       25},
      {"[\"\xE2\x80\xA8\"]", R"(["\u2028"])", 3, 7},
      {"null", "null", 1, 4},
      {"-1.5e3]", "-1.5e3", 1, 6},
  };
  for (const auto& c : cases) {
    std::string out = "<";  // appended to
    std::size_t tokens = 0;
    EXPECT_EQ(json::compact_value(out, c.in, tokens), c.used) << c.in;
    EXPECT_EQ(out.substr(0, 1), "<") << c.in;
    EXPECT_EQ(out.substr(1), c.out) << c.in;
    EXPECT_EQ(tokens, c.tokens) << c.in;
  }
}

}  // namespace

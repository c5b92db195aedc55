// UTF-8 read as Go's unicode/utf8 reads it, written back, and repaired byte by byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/text/rune.h"

namespace {

namespace text = platform::text;

TEST(TextRune, DecodesShortestFormsAndRefusesTheRestByteByByte) {
  struct Case {
    std::string in;
    char32_t code;
    std::size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"", text::replacement_char, 0, false},
      {"a", 'a', 1, true},
      {std::string(1, '\0'), 0, 1, true},
      {"\x7F", 0x7F, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xC3\xA9x", 0xE9, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xE2\x80\xA8", 0x2028, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0xE000, 3, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      // Each of these is one invalid byte.
      {"\x80", text::replacement_char, 1, false},              // a continuation byte alone
      {"\xBF\xBF", text::replacement_char, 1, false},          //
      {"\xC0\x80", text::replacement_char, 1, false},          // overlong two bytes
      {"\xC1\xBF", text::replacement_char, 1, false},          //
      {"\xC2", text::replacement_char, 1, false},              // cut short
      {"\xC2x", text::replacement_char, 1, false},             // not followed by a continuation
      {"\xE0\x9F\xBF", text::replacement_char, 1, false},      // overlong three bytes
      {"\xED\xA0\x80", text::replacement_char, 1, false},      // a surrogate
      {"\xED\xBF\xBF", text::replacement_char, 1, false},      //
      {"\xE2\x80", text::replacement_char, 1, false},          // cut short
      {"\xE2\x80x", text::replacement_char, 1, false},         //
      {"\xF0\x8F\xBF\xBF", text::replacement_char, 1, false},  // overlong four bytes
      {"\xF4\x90\x80\x80", text::replacement_char, 1, false},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", text::replacement_char, 1, false},  //
      {"\xF0\x90\x80", text::replacement_char, 1, false},      // cut short
      {"\xFF", text::replacement_char, 1, false},
  };
  for (const Case& c : cases) {
    const text::Rune r = text::decode_rune(c.in);
    EXPECT_EQ(std::uint32_t{r.code}, std::uint32_t{c.code}) << testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.in);
    EXPECT_EQ(r.valid, c.valid) << testing::PrintToString(c.in);
  }
}

TEST(TextRune, EncodesWhatItDecodes) {
  for (std::uint32_t c : {0x0u, 0x41u, 0x7Fu, 0x80u, 0xE9u, 0x7FFu, 0x800u, 0x2028u, 0xD7FFu,
                          0xE000u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu}) {
    char bytes[4];
    const std::size_t n = text::encode_rune(c, bytes);
    const text::Rune r = text::decode_rune({bytes, n});
    EXPECT_TRUE(r.valid) << std::hex << c;
    EXPECT_EQ(std::uint32_t{r.code}, c) << std::hex << c;
    EXPECT_EQ(r.size, n) << std::hex << c;
  }
}

TEST(TextRune, ReplacesEachInvalidByte) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii, longer than eight bytes", "plain ascii, longer than eight bytes"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"\xC0\x80\xC3\xA9 long ascii after it",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9 long ascii after it"},
      {"valid prefix of ten \xC3\xA9\x80z", "valid prefix of ten \xC3\xA9\xEF\xBF\xBDz"},
  };
  for (const Case& c : cases) {
    std::string buffer = "old";
    const std::string_view out = text::replace_invalid(c.in, buffer);
    EXPECT_EQ(out, c.out) << testing::PrintToString(c.in);
    // Valid text is handed back as it is, without a copy.
    if (c.in == c.out) {
      EXPECT_EQ(out.data(), c.in.data()) << testing::PrintToString(c.in);
    }
  }
}

}  // namespace

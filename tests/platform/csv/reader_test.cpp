// The CSV reader against the records and positioned errors that Go's encoding/csv gives for
// the same texts.
#include "platform/csv/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::csv::errc;
using platform::csv::Options;
using platform::csv::read_record;
using Fields = std::vector<std::string>;

// Feeds short CSV texts to read_record and compares the one record it returns, or the error it
// fails with, against fixed expectations. The tests are table-driven: each row is parsed on its
// own, so rows share no state. Success rows choose whether leading blanks are trimmed, while
// failure rows are parsed with trimming on. Errors are checked by code and by full message, so the
// wording and positions are part of what is pinned.
TEST(CsvReader, Records) {
  struct Case {
    std::string name, text;
    bool trim;
    Fields want;
  };
  // Some byte strings are split into adjacent literals because a hex escape takes in every hex
  // digit after it: "\xff" followed directly by a would be read as one longer escape.
  const std::vector<Case> cases = {
      {"plain", "a,b,c", false, {"a", "b", "c"}},
      {"empty fields", "a,,b,", false, {"a", "", "b", ""}},
      {"blanks kept without trimming", " a , b", false, {" a ", " b"}},
      {"leading blanks trimmed, trailing kept", " a ,\tb", true, {"a ", "b"}},
      {"unicode white space trimmed",
       "\xc2\xa0"
       "a,\xe3\x80\x80"
       "b",
       true,
       {"a", "b"}},
      {"invalid byte is not space",
       "\xff"
       "a",
       true,
       {"\xff"
        "a"}},
      {"only the first record", "a,b\nc,d", false, {"a", "b"}},
      {"CRLF line end", "a,b\r\nc", false, {"a", "b"}},
      {"trailing CR at end of text dropped", "a,b\r", false, {"a", "b"}},
      {"empty lines skipped", "\n\r\n\na", false, {"a"}},
      {"quoted comma", "\"a,b\",c", false, {"a,b", "c"}},
      {"doubled quote", "\"a\"\"b\"", false, {"a\"b"}},
      {"quoted field over lines", "\"a\nb\",c\nd", false, {"a\nb", "c"}},
      {"quoted CRLF becomes LF", "\"a\r\nb\"", false, {"a\nb"}},
      {"quoted after trimmed blanks", "  \"a, b\",c", true, {"a, b", "c"}},
      {"empty quoted field", "\"\",x", false, {"", "x"}},
      {"blank line with trimming is one empty field", " \n", true, {""}},
      {"trailing blanks after comma", "a,  ", true, {"a", ""}},
  };
  for (const auto& c : cases) {
    auto got = read_record(c.text, {.comma = ',', .trim_leading_space = c.trim});
    // ASSERT rather than EXPECT, since the next line dereferences the result; a failure here ends
    // the test and skips the remaining rows.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CsvReader, PositionedErrors) {
  struct Case {
    std::string text;
    errc kind;
    std::string message;
  };
  // Columns count bytes from 1 and include trimmed blanks: in the row with two leading blanks the
  // quotes open at column 3 and close at 8, the column reported. An unclosed quote is reported one
  // past the last byte, so four bytes give column 5. The "record on line" prefix appears when the
  // record began on an earlier line than the error.
  const std::vector<Case> cases = {
      {"a\"b", errc::bare_quote, "parse error on line 1, column 2: bare \" in non-quoted-field"},
      {"x, a\"b", errc::bare_quote, "parse error on line 1, column 5: bare \" in non-quoted-field"},
      {"\n\nab\"", errc::bare_quote,
       "parse error on line 3, column 3: bare \" in non-quoted-field"},
      {"\"a\"b", errc::quote,
       "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
      // A blank between the closing quote and the comma is text after the quote.
      {"  \"a, b\" ,c", errc::quote,
       "parse error on line 1, column 8: extraneous or missing \" in quoted-field"},
      {"\"abc", errc::quote,
       "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
      {"\"a\nbc", errc::quote,
       "record on line 1; parse error on line 2, column 3: extraneous or missing \" in "
       "quoted-field"},
      {"\"a\nb\"x", errc::quote,
       "record on line 1; parse error on line 2, column 2: extraneous or missing \" in "
       "quoted-field"},
      {"\"a\nb\",c\"", errc::bare_quote,
       "record on line 1; parse error on line 2, column 5: bare \" in non-quoted-field"},
      {"\n", errc::eof, "EOF"},
      {"\r\n\r\n", errc::eof, "EOF"},
      {"", errc::eof, "EOF"},
  };
  for (const auto& c : cases) {
    auto got = read_record(c.text, {.comma = ',', .trim_leading_space = true});
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().code(), make_error_code(c.kind)) << c.text;
    EXPECT_EQ(got.error().message(), c.message) << c.text;
  }
}

TEST(CsvReader, OtherSeparator) {
  auto got = read_record("a;b,c", Options{.comma = ';'});
  ASSERT_TRUE(got);
  // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(*got, (Fields{"a", "b,c"}));
}

}  // namespace

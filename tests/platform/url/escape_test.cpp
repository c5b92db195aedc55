// Percent-encoding per URL component, decoding with its error texts, and round trips.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/quote.h"
#include "platform/url/error.h"
#include "platform/url/escape.h"

namespace platform::url {

using platform::text::quoted;
namespace {

TEST(Escape, PerComponent) {
  struct Case {
    Encoding mode;
    std::string_view in, want;
  };
  const Case cases[] = {
      {Encoding::path, "/a b?c;d:@&=+$,#-_.~", "/a%20b%3Fc;d:@&=+$,%23-_.~"},
      {Encoding::path_segment, "a b/c?d;e,f:@&=+$", "a%20b%2Fc%3Fd%3Be%2Cf:@&=+$"},
      {Encoding::query_component, "a b&c=d/e?+;-_.~", "a+b%26c%3Dd%2Fe%3F%2B%3B-_.~"},
      {Encoding::user_password, "a@b:c/d?e;f&=+$,", "a%40b%3Ac%2Fd%3Fe;f&=+$,"},
      {Encoding::fragment, "a b!()*'#?/&", "a%20b!()*%27%23?/&"},
      {Encoding::host, "a b[::1]:8<>\"!$&'()*+,;=%", "a%20b[::1]:8<>\"!$&'()*+,;=%25"},
      {Encoding::path, "\xC3\xA9\x01\x7F\xFF", "%C3%A9%01%7F%FF"},
      {Encoding::path, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.mode) << " " << quoted(c.in));
    EXPECT_EQ(escape(c.in, c.mode), c.want);
  }
  EXPECT_EQ(path_escape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(query_escape("a b/c"), "a+b%2Fc");
}

TEST(Unescape, Decodes) {
  struct Case {
    Encoding mode;
    std::string_view in, want;
  };
  const Case cases[] = {
      {Encoding::path, "a%20b+c", "a b+c"},
      {Encoding::query_component, "a%20b+c", "a b c"},
      {Encoding::query_component, "%2B", "+"},
      {Encoding::path, "%4a%4A%2f", "JJ/"},
      {Encoding::path, "%C3%A9", "\xC3\xA9"},
      {Encoding::host, "%C3%A9.example", "\xC3\xA9.example"},
      {Encoding::host, "[fe80::1%25", "[fe80::1%"},
      {Encoding::zone, "%25en%20x%2D", "%en x-"},
      {Encoding::path, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.mode) << " " << quoted(c.in));
    auto got = unescape(c.in, c.mode);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Unescape, Rejects) {
  struct Case {
    Encoding mode;
    std::string_view in, message;
    errc code;
  };
  const Case cases[] = {
      {Encoding::path, "%", R"(invalid URL escape "%")", errc::invalid_escape},
      {Encoding::path, "a%z", R"(invalid URL escape "%z")", errc::invalid_escape},
      {Encoding::path, "a%4", R"(invalid URL escape "%4")", errc::invalid_escape},
      {Encoding::query_component, "a%zzb", R"(invalid URL escape "%zz")", errc::invalid_escape},
      {Encoding::path, "%%41", R"(invalid URL escape "%%4")", errc::invalid_escape},
      {Encoding::path, "%41%g1", R"(invalid URL escape "%g1")", errc::invalid_escape},
      // The three bytes are quoted as they are, even when they cut a UTF-8 sequence.
      {Encoding::path, "%\xC3\xA9", "invalid URL escape \"%\xC3\xA9\"", errc::invalid_escape},
      {Encoding::path, "%a\xC3\xA9", R"(invalid URL escape "%a\xc3")", errc::invalid_escape},
      {Encoding::host, "%41", R"(invalid URL escape "%41")", errc::invalid_escape},
      {Encoding::host, "a b", R"(invalid character " " in host name)",
       errc::invalid_host_character},
      {Encoding::host, "a/b", R"(invalid character "/" in host name)",
       errc::invalid_host_character},
      {Encoding::zone, "%25en%0a", R"(invalid URL escape "%0a")", errc::invalid_escape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.mode) << " " << quoted(c.in));
    auto got = unescape(c.in, c.mode);
    ASSERT_FALSE(got) << "decoded to " << quoted(*got);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(got.error().code(), make_error_code(c.code));
  }
}

TEST(Escape, RoundTripsEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  for (auto mode : {Encoding::path, Encoding::path_segment, Encoding::query_component,
                    Encoding::user_password, Encoding::fragment}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const std::string escaped = escape(all, mode);
    EXPECT_TRUE(valid_encoded(escaped, mode));
    auto back = unescape(escaped, mode);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, all);
  }
  EXPECT_EQ(*path_unescape(path_escape(all)), all);
  EXPECT_EQ(*query_unescape(query_escape(all)), all);
}

// The comparing helpers must agree with building the text and comparing it.
TEST(Escape, ComparingHelpersAgreeWithEscapeAndUnescape) {
  const std::string_view texts[] = {"",          "/a b",    "/a%20b", "/a%2fb", "/a/b",  "/a%2Fb",
                                    "a+b",       "a b",     "%",      "/a%2",   "/a%20", "/a%20bc",
                                    "/\xC3\xA9", "/%C3%A9", "?",      "%3F",    "%3f",   "/a%zz"};
  for (auto mode : {Encoding::path, Encoding::path_segment, Encoding::query_component,
                    Encoding::fragment, Encoding::host}) {
    for (const auto a : texts) {
      for (const auto b : texts) {
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(mode) << " " << quoted(a) << " " << quoted(b));
        EXPECT_EQ(escapes_to(a, mode, b), escape(a, mode) == b);
        auto decoded = unescape(a, mode);
        EXPECT_EQ(unescapes_to(a, mode, b), decoded && *decoded == b);
      }
    }
  }
}

TEST(Escape, ValidEncodedAndValidEscapes) {
  EXPECT_TRUE(valid_encoded("/a%2Fb!$&'()*+,;=:@[]", Encoding::path));
  EXPECT_FALSE(valid_encoded("/a b", Encoding::path));
  EXPECT_FALSE(valid_encoded("/a?b", Encoding::path));
  EXPECT_FALSE(valid_encoded("/\xC3\xA9", Encoding::path));

  struct Case {
    std::string_view in;
    bool want;
  };
  const Case cases[] = {{"", true},     {"a%20b%2f", true}, {"%", false},   {"a%2", false},
                        {"%zz", false}, {"%41%", false},    {"%4g", false}, {"a;b", true}};
  for (const auto& c : cases) EXPECT_EQ(has_only_valid_escapes(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace platform::url

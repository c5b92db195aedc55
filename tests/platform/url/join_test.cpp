// Joining a base path with a request's: exactly one slash, decided on the escaped forms.
#include "platform/url/join.h"

#include <gtest/gtest.h>

namespace {

using platform::url::URL;

URL must_parse(std::string_view text) {
  auto url = platform::url::parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.has_value() ? *url : URL{};
}

TEST(SingleJoiningSlash, JoinsWithExactlyOneSlash) {
  struct Case {
    std::string a, b, joined;
  };
  const Case cases[] = {
      {"/", "/v1.0/device", "/v1.0/device"},
      {"/api", "/v1.0", "/api/v1.0"},
      {"/api/", "v1.0", "/api/v1.0"},
      {"/api", "v1.0", "/api/v1.0"},
      {"", "/v1.0", "/v1.0"},
      {"", "", "/"},
      {"/", "/", "/"},
      {"/a//", "//b", "/a///b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::url::singleJoiningSlash(c.a, c.b), c.joined) << c.a << " + " << c.b;
  }
}

TEST(JoinURLPath, DecidesTheSlashOnEscapedForms) {
  URL base = must_parse("http://h/a%2F");  // ends with an escaped slash, not a separator
  URL request = must_parse("/b");
  auto [path, raw] = platform::url::joinURLPath(base, request);
  EXPECT_EQ(path, "/a//b");
  EXPECT_EQ(raw, "/a%2F/b");
}

}  // namespace

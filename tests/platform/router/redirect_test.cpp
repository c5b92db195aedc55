// Where the router's redirects point and what their bodies say.
#include <gtest/gtest.h>

#include "platform/router/redirect.h"
#include "platform/url/clean_path.h"

namespace platform::router {
namespace {

url::URL request_url(std::string_view target) {
  auto u = url::parse_request_uri(target);
  EXPECT_TRUE(u) << target;
  return u ? *u : url::URL{};
}

TEST(Redirect, LocationOfTheCleanedPath) {
  struct Case {
    std::string_view target, want;
  };
  const Case cases[] = {
      {"/v1.0//device", "/v1.0/device"},
      {"/v1.0//device?x=1&y=%zz", "/v1.0/device?x=1&y=%zz"},
      {"/v1.0//device?", "/v1.0/device?"},
      {"/a/../b", "/b"},
      {"/./", "/"},
      {"/..", "/"},
      {"/a/./b/", "/a/b/"},
      // The escaped form of the new path: the request's own escaping no longer spells it.
      {"//website/a%20b", "/website/a%20b"},
      {"//website/%41bc", "/website/Abc"},
      {"//website/a%2Fb", "/website/a/b"},
      {"//website/a%3Fb?q", "/website/a%3Fb?q"},
      {"//website/caf%C3%A9", "/website/caf%C3%A9"},
      // A path on this server, whatever host an absolute-form target names.
      {"http://evil.example//v1.0/version", "/v1.0/version"},
      {"http://example.com/v1.0//device?x", "/v1.0/device?x"},
      {"https://user:pw@evil.example:8443//a?q=1", "/a?q=1"},
      {"http://example.com", "/"},
      {"http://evil.example//evil.example/", "/evil.example/"},
      // Nothing that a browser reads as a host: slashes cleaned away, a backslash escaped.
      {"///evil.example/a", "/evil.example/a"},
      {"/%2F/evil.example", "/evil.example"},
      {"//\\evil.example", "/%5Cevil.example"},
  };
  for (const auto& c : cases) {
    const url::URL u = request_url(c.target);
    EXPECT_EQ(location_with_path(u, url::clean_path(u.path)), c.want) << c.target;
  }
  // A path given with more than one slash at its start still stays on this server.
  EXPECT_EQ(location_with_path(request_url("/x?q"), "//evil.example/a"), "/evil.example/a?q");
  EXPECT_EQ(location_with_path(request_url("/x"), "///"), "/");
}

TEST(Redirect, LocationWithTheTrailingSlashToggled) {
  struct Case {
    std::string_view target, want;
  };
  const Case cases[] = {
      {"/v1.0/device/", "/v1.0/device"},
      {"/v1.0", "/v1.0/"},
      {"/v1.0/device/?q=a%20b&r", "/v1.0/device?q=a%20b&r"},
      {"/v1.0?x=1", "/v1.0/?x=1"},
      {"/website/a%3Fb/", "/website/a%3Fb"},
      {"/website/%41bc/", "/website/Abc"},
      {"http://evil.example/v1.0/device/?q", "/v1.0/device?q"},
      {"http://evil.example/v1.0", "/v1.0/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(location_with_slash_toggled(request_url(c.target)), c.want) << c.target;
  }
}

TEST(Redirect, EscapesForHeaderAndHtml) {
  EXPECT_EQ(hex_escape_non_ascii("/a?q=caf\xC3\xA9&x=%41"), "/a?q=caf%C3%A9&x=%41");
  EXPECT_EQ(html_escape(R"(/a?x=1&y="<'>")"), "/a?x=1&amp;y=&#34;&lt;&#39;&gt;&#34;");
  EXPECT_EQ(moved_permanently_body("/v1.0/device?a=1&b=2"),
            "<a href=\"/v1.0/device?a=1&amp;b=2\">Moved Permanently</a>.\n");
}

}  // namespace
}  // namespace platform::router

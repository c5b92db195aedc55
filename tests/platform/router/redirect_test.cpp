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
      // An absolute-form target keeps its scheme and host.
      {"http://example.com/v1.0//device?x", "http://example.com/v1.0/device?x"},
      {"http://example.com", "http://example.com/"},
  };
  for (const auto& c : cases) {
    const url::URL u = request_url(c.target);
    EXPECT_EQ(location_with_path(u, url::clean_path(u.path)), c.want) << c.target;
  }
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
      {"http://h/v1.0/device/?q", "http://h/v1.0/device?q"},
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

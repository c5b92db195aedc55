#include "internal/zenfa/proxy_url.h"

#include <gtest/gtest.h>

#include "platform/url/join.h"

namespace {

using platform::url::URL;

URL must_parse(std::string_view text) {
  auto url = platform::url::parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.has_value() ? *url : URL{};
}

TEST(RewriteRequestURL, TargetsTheUpstream) {
  struct Case {
    std::string base, request;  // request: path and query as on the request line
    std::string upstream;       // the URL the upstream sees
    std::string raw_path;       // empty unless the escaped path differs from the default
  };
  const Case cases[] = {
      {"https://api.test/", "/v1.0/device?x=1", "https://api.test/v1.0/device?x=1", ""},
      {"https://api.test/api?k=v", "/v1.0/user?q=1", "https://api.test/api/v1.0/user?k=v&q=1", ""},
      {"https://api.test/api?k=v", "/v1.0/user", "https://api.test/api/v1.0/user?k=v", ""},
      {"http://api.test:8443", "/v1.0/version", "http://api.test:8443/v1.0/version", ""},
      // An escape the path does not need reaches the upstream unchanged.
      {"https://api.test/", "/v1.0/website/%41bc", "https://api.test/v1.0/website/%41bc",
       "/v1.0/website/%41bc"},
      // An escaped slash stays escaped and is not taken for a separator.
      {"https://api.test/base/", "/v1.0/website/a%2Fb", "https://api.test/base/v1.0/website/a%2Fb",
       "/base/v1.0/website/a%2Fb"},
      {"https://api.test/b%2Fc", "/v1.0/x", "https://api.test/b%2Fc/v1.0/x", "/b%2Fc/v1.0/x"},
      {"https://api.test/base", "/v1.0/a%20b?x=%zz", "https://api.test/base/v1.0/a%20b?x=%zz", ""},
  };
  for (const auto& c : cases) {
    URL base = must_parse(c.base);
    auto request = platform::url::parse_request_uri(c.request);
    ASSERT_TRUE(request.has_value()) << c.request;
    zenfa::rewriteRequestURL(*request, base);
    EXPECT_EQ(request->string(), c.upstream) << c.base << " + " << c.request;
    EXPECT_EQ(request->raw_path, c.raw_path) << c.base << " + " << c.request;
  }
}

// The path joined in place must be the one joinURLPath gives, for every pairing of slashes
// (and the empty paths that a lenient parse leaves).
TEST(RewriteRequestURL, JoinsPathsAsJoinURLPathDoes) {
  const std::string bases[] = {"", "/", "/api", "/api/", "//", "/a/b/"};
  const std::string requests[] = {"", "/", "/v1.0/device/1/statistics", "v1.0/x", "//x", "/x/"};
  for (const auto& base_path : bases) {
    for (const auto& request_path : requests) {
      URL base;
      base.scheme = "http";
      base.host = "up.test";
      base.path = base_path;
      URL request;
      request.path = request_path;
      const auto [path, raw_path] = platform::url::joinURLPath(base, request);
      zenfa::rewriteRequestURL(request, base);
      EXPECT_EQ(request.path, path) << '"' << base_path << "\" + \"" << request_path << '"';
      EXPECT_EQ(request.raw_path, raw_path) << '"' << base_path << "\" + \"" << request_path << '"';
    }
  }
}

}  // namespace

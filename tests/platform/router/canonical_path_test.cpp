// The cheap canonical-form check must agree with clean_path, or the router would either
// redirect canonical paths or route unclean ones.
#include <gtest/gtest.h>

#include <string>

#include "platform/router/canonical_path.h"
#include "platform/url/clean_path.h"

namespace platform::router {
namespace {

TEST(CanonicalPath, AgreesWithCleanPathOnEveryShortPath) {
  // Every string of up to seven bytes over the bytes that cleaning cares about.
  constexpr std::string_view alphabet = "/.a";
  std::vector<std::string> layer = {""};
  for (int length = 0; length <= 7; ++length) {
    std::vector<std::string> next;
    for (const std::string& path : layer) {
      ASSERT_EQ(is_canonical_path(path), url::clean_path(path) == path) << '"' << path << '"';
      for (const char c : alphabet) next.push_back(path + c);
    }
    layer = std::move(next);
  }
}

TEST(CanonicalPath, Examples) {
  struct Case {
    std::string_view path;
    bool canonical;
  };
  const Case cases[] = {
      {"/", true},        {"/v1.0/device", true}, {"/v1.0/", true}, {"/..a/b../.c", true},
      {"", false},        {"v1.0", false},        {"//", false},    {"/v1.0//device", false},
      {"/./", false},     {"/a/../b", false},     {"..", false},    {"/a/.", false},
      {"/a/b/..", false}, {"/a//", false},        {"/.../", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_canonical_path(c.path), c.canonical) << '"' << c.path << '"';
  }
}

}  // namespace
}  // namespace platform::router

// Routing's canonical path form.
#include <gtest/gtest.h>

#include "platform/url/clean_path.h"

namespace platform::url {
namespace {

TEST(CleanPath, Canonicalises) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"//", "/"},
      {"/v1.0/device", "/v1.0/device"},
      {"/v1.0//device", "/v1.0/device"},
      {"/v1.0/device/", "/v1.0/device/"},
      {"/a//b///", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/./", "/"},
      {"/.", "/"},
      {"/a/.", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/../a", "/a"},
      {"/../../", "/"},
      {"..", "/"},
      {"/abc/def/../../..", "/"},
      {"/a/b/./c/../../d/", "/a/d/"},
      {"/..a/b../.c", "/..a/b../.c"},
      {"/a/b/c/../../../x", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string got = clean_path(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(clean_path(got), got);
  }
}

}  // namespace
}  // namespace platform::url

// Compiling templates and matching decoded paths against them.
#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <vector>

#include "platform/router/path_template.h"

namespace platform::router {
namespace {

TEST(PathTemplate, RefusesMalformedTemplates) {
  const std::string_view bad[] = {
      "",                // not rooted
      "v1.0/device",     // not rooted
      "/a/{id",          // unbalanced
      "/a/id}",          // unbalanced
      "/a/}id{",         // unbalanced
      "/a/{}",           // empty name
      "/a/{id:[0-9]+}",  // patterns need a regex engine
      "/a/{x}{y}",       // two variables in one segment
      "/a/{x}-{y}",      // two variables in one segment
      "/a/{x}/b/{x}",    // duplicate name
      "/a/{{x}}",        // nested
  };
  for (const auto text : bad) {
    auto t = PathTemplate::compile(text);
    EXPECT_FALSE(t) << text;
    if (!t) {
      EXPECT_NE(t.error().message().find(std::string(text)), std::string::npos);
    }
  }

  std::string many;
  for (std::size_t i = 0; i <= PathTemplate::max_variables; ++i)
    many += "/{v" + std::to_string(i) + "}";
  EXPECT_FALSE(PathTemplate::compile(many));
  EXPECT_TRUE(PathTemplate::compile(many.substr(0, many.rfind('/'))));
}

TEST(PathTemplate, ReportsVariablesAndTrailingSlash) {
  auto t = PathTemplate::compile("/v1.0/device/{device_id}/{server_id}/");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->variables(), (std::vector<std::string>{"device_id", "server_id"}));
  EXPECT_TRUE(t->ends_with_slash());
  EXPECT_EQ(t->text(), "/v1.0/device/{device_id}/{server_id}/");
  EXPECT_FALSE(PathTemplate::compile("/v1.0/device")->ends_with_slash());
}

TEST(PathTemplate, Matches) {
  struct Case {
    std::string_view tmpl, path;
    bool match;
    std::vector<std::string_view> values = {};
  };
  const Case cases[] = {
      // Literal segments compare exactly, case included.
      {"/v1.0/device", "/v1.0/device", true},
      {"/v1.0/device", "/v1.0/Device", false},
      {"/v1.0/device", "/v1.0/devices", false},
      {"/v1.0/device", "/v1.0/devic", false},
      {"/v1.0/device", "/v1.0", false},
      {"/v1.0/device", "/v1.0/device/x", false},
      {"/v1.0/device", "v1.0/device", false},
      // One extra '/' is accepted on either kind of template, never two.
      {"/v1.0/device", "/v1.0/device/", true},
      {"/v1.0/device", "/v1.0/device//", false},
      {"/v1.0/", "/v1.0/", true},
      {"/v1.0/", "/v1.0", true},
      {"/v1.0/", "/v1.0//", false},
      {"/", "/", true},
      {"/", "", true},
      {"/", "/a", false},
      // A variable takes one whole segment of one byte or more.
      {"/d/{id}", "/d/7", true, {"7"}},
      {"/d/{id}", "/d/a b%c", true, {"a b%c"}},
      {"/d/{id}", "/d/7/", true, {"7"}},
      {"/d/{id}", "/d/", false},
      {"/d/{id}", "/d//", false},
      {"/d/{id}", "/d/7/8", false},
      {"/d/{id}/statistics", "/d/7/statistics", true, {"7"}},
      {"/d/{id}/statistics", "/d/7/events", false},
      {"/d/{id}/{sub}", "/d/7/statistics", true, {"7", "statistics"}},
      {"/d/{id}/{sub}", "/d/7", false},
      {"/{a}/{b}/", "/x/y", true, {"x", "y"}},
      // Literal text around a variable in the same segment.
      {"/f/file-{id}.json", "/f/file-12.json", true, {"12"}},
      {"/f/file-{id}.json", "/f/file-a.b.json", true, {"a.b"}},
      {"/f/file-{id}.json", "/f/file-.json", false},
      {"/f/file-{id}.json", "/f/file-12.jso", false},
      {"/f/file-{id}.json", "/f/fil-12.json", false},
      // Overlapping prefix and suffix leave no byte for the variable.
      {"/f/ab{id}ba", "/f/aba", false},
      {"/f/ab{id}ba", "/f/abxba", true, {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tmpl) + " <- " + std::string(c.path));
    auto t = PathTemplate::compile(c.tmpl);
    ASSERT_TRUE(t);
    std::array<std::string_view, PathTemplate::max_variables> values;
    ASSERT_EQ(t->match(c.path, values), c.match);
    // The router's quick test by the count of slashes never drops a path that matches.
    const auto slashes = static_cast<std::size_t>(std::count(c.path.begin(), c.path.end(), '/'));
    if (c.match) EXPECT_TRUE(t->fits(slashes, c.path.ends_with('/')));
    if (!c.match) continue;
    ASSERT_EQ(t->variables().size(), c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(values[i], c.values[i]);
  }
}

}  // namespace
}  // namespace platform::router

// Routing decisions over the gateway's table: which route wins, with which variables, and
// when the answer is a redirect, a 405 or not found.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "platform/router/router.h"
#include "tests/platform/router/gateway_routes.h"

namespace platform::router {
namespace {
using Outcome = Match::Outcome;
using Vars = std::map<std::string, std::string>;

Router gateway_router() {
  Router router;
  for (const auto& row : router_test::gateway_routes) {
    auto added = router.add(std::string(row.method), row.pattern, std::string(row.name), {});
    EXPECT_TRUE(added) << row.name << ": " << added.error().message();
  }
  return router;
}

Vars vars_of(const Match& m) {
  Vars vars;
  if (!m.route) return vars;
  const auto& names = m.route->path.variables();
  EXPECT_EQ(m.values.size(), names.size());
  for (std::size_t i = 0; i < names.size() && i < m.values.size(); ++i) {
    vars[names[i]] = std::string(m.values[i]);
  }
  return vars;
}

TEST(Router, EveryGatewayRouteIsReachedByItsOwnMethodAndPath) {
  const Router router = gateway_router();
  ASSERT_EQ(router.routes().size(), 41u);
  // Distinct sample values, so a value landing under the wrong name shows.
  const Vars samples = {{"device_id", "dev-7"},
                        {"server_id", "srv 8"},
                        {"user_id", "u%9"},
                        {"domain", "example.com"},
                        {"componentId", "waf"}};
  for (const auto& row : router_test::gateway_routes) {
    SCOPED_TRACE(row.name);
    std::string path(row.pattern);
    Vars want;
    for (const auto& [name, value] : samples) {
      const std::string braced = "{" + name + "}";
      if (const auto at = path.find(braced); at != std::string::npos) {
        path.replace(at, braced.size(), value);
        want[name] = value;
      }
    }
    const Match m = router.match(row.method, path);
    ASSERT_EQ(m.outcome, Outcome::route) << path;
    EXPECT_EQ(m.route->name, row.name);
    EXPECT_EQ(vars_of(m), want);
  }
}

TEST(Router, Decisions) {
  struct Case {
    std::string_view method, path;
    Outcome outcome;
    std::string_view route = {};
    Vars vars = {};
  };
  const Case cases[] = {
      // One template, four methods.
      {"POST", "/v1.0/device/7", Outcome::route, "AddServerToDevice", {{"device_id", "7"}}},
      {"DELETE", "/v1.0/device/7", Outcome::route, "DeleteDevice", {{"device_id", "7"}}},
      {"PUT", "/v1.0/device/7", Outcome::route, "EditDevice", {{"device_id", "7"}}},
      {"GET", "/v1.0/device/7", Outcome::route, "GetDevice", {{"device_id", "7"}}},
      // A variable segment takes any name, literal ones included, when the method fits.
      {"DELETE",
       "/v1.0/server/7/statistics",
       Outcome::route,
       "RemoveWebsiteFromServer",
       {{"server_id", "7"}, {"domain", "statistics"}}},
      {"GET",
       "/v1.0/server/7/statistics",
       Outcome::route,
       "GetServerStatistics",
       {{"server_id", "7"}}},
      {"DELETE",
       "/v1.0/device/7/events",
       Outcome::route,
       "RemoveServerFromDevice",
       {{"device_id", "7"}, {"server_id", "events"}}},
      {"GET", "/v1.0/website/settings", Outcome::route, "GetWebsite", {{"domain", "settings"}}},
      // Values come from the decoded path as given.
      {"GET", "/v1.0/website/a b?#", Outcome::route, "GetWebsite", {{"domain", "a b?#"}}},
      {"GET", "/v1.0/", Outcome::route, "Index"},
      // Paths not in canonical form are redirected before any matching.
      {"GET", "/v1.0//device", Outcome::unclean_path},
      {"PATCH", "/v1.0//device", Outcome::unclean_path},
      {"GET", "/./", Outcome::unclean_path},
      {"GET", "/a/../b", Outcome::unclean_path},
      {"GET", "..", Outcome::unclean_path},
      {"GET", "", Outcome::unclean_path},
      {"GET", "v1.0/device", Outcome::unclean_path},
      {"GET", "/v1.0/device/.", Outcome::unclean_path},
      // The trailing slash differs from the winning route's template.
      {"GET", "/v1.0/device/", Outcome::trailing_slash, "SearchDevice"},
      {"POST", "/v1.0/device/", Outcome::trailing_slash, "AddDevice"},
      {"GET", "/v1.0", Outcome::trailing_slash, "Index"},
      {"PUT",
       "/v1.0/website/ex.com/settings/",
       Outcome::trailing_slash,
       "EditWebsiteSettings",
       {{"domain", "ex.com"}}},
      // The path is known, the method is not: exact, case-sensitive, HEAD is not GET. A
      // method mismatch wins over a trailing-slash redirect.
      {"PATCH", "/v1.0/device", Outcome::method_not_allowed},
      {"HEAD", "/v1.0/version", Outcome::method_not_allowed},
      {"get", "/v1.0/version", Outcome::method_not_allowed},
      {"POST", "/v1.0/", Outcome::method_not_allowed},
      {"PATCH", "/v1.0/device/", Outcome::method_not_allowed},
      {"POST", "/v1.0/website/ex.com/events", Outcome::method_not_allowed},
      // No template fits.
      {"GET", "/v2.0/x", Outcome::not_found},
      {"GET", "/", Outcome::not_found},
      {"GET", "/V1.0/device", Outcome::not_found},
      {"GET", "/v1.0/devices", Outcome::not_found},
      {"GET", "/v1.0/device/7/events/x", Outcome::not_found},
      {"PATCH", "/v1.0/website/a/b/c", Outcome::not_found},
  };
  const Router router = gateway_router();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    const Match m = router.match(c.method, c.path);
    EXPECT_EQ(m.outcome, c.outcome);
    if (c.route.empty()) {
      EXPECT_EQ(m.route, nullptr);
      continue;
    }
    ASSERT_NE(m.route, nullptr);
    EXPECT_EQ(m.route->name, c.route);
    EXPECT_EQ(vars_of(m), c.vars);
  }
}

TEST(Router, FirstRegisteredRouteWins) {
  Router router;
  ASSERT_TRUE(router.add("GET", "/a/{x}", "variable", {}));
  ASSERT_TRUE(router.add("GET", "/a/b", "literal", {}));
  ASSERT_TRUE(router.add("GET", "/c/", "slash", {}));
  ASSERT_TRUE(router.add("GET", "/c", "no-slash", {}));
  EXPECT_EQ(router.match("GET", "/a/b").route->name, "variable");
  // The first template that takes the path decides the slash, even when a later one
  // would fit it exactly.
  const Match m = router.match("GET", "/c");
  EXPECT_EQ(m.outcome, Outcome::trailing_slash);
  EXPECT_EQ(m.route->name, "slash");
}

TEST(Router, RefusesBadRoutes) {
  Router router;
  ASSERT_TRUE(router.add("GET", "/a", "a", {}));
  EXPECT_FALSE(router.add("GET", "/b", "a", {}));  // name taken
  EXPECT_FALSE(router.add("", "/b", "b", {}));
  EXPECT_FALSE(router.add("GET", "/b/{", "b", {}));
  EXPECT_TRUE(router.add("GET", "/b", "", {}));
  EXPECT_TRUE(router.add("GET", "/c", "", {}));  // unnamed routes do not collide
  EXPECT_EQ(router.routes().size(), 3u);
}

}  // namespace
}  // namespace platform::router

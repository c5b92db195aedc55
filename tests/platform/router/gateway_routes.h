// The gateway's route table as plain data: a realistic table of templates that share
// prefixes, share templates across methods and overlap on variables.
#pragma once

#include <string_view>

namespace router_test {

// The views own nothing, so each row must point at text that outlives it, as string literals do.
// Rows list name, method, pattern, while Router::add takes method, pattern, name; all three are
// plain text, so code that registers rows should pick them by field name.
struct RouteRow {
  std::string_view name, method, pattern;
};

// Tests register the rows from top to bottom, and the first one that takes both path and method
// wins. No two rows of one method accept the same path here: GET /v1.0/server/7/statistics reaches
// GetServerStatistics, while DELETE on it gives RemoveWebsiteFromServer with domain = statistics.
// A new row that overlaps another within its method has to stand above it to win. Names must stay
// unique, since add refuses a taken one, and router_test.cpp expects 41 rows and samples for just
// these five variable names.
inline constexpr RouteRow gateway_routes[] = {
    {"Index", "GET", "/v1.0/"},
    {"AddDevice", "POST", "/v1.0/device"},
    {"AddServerToDevice", "POST", "/v1.0/device/{device_id}"},
    {"DeleteDevice", "DELETE", "/v1.0/device/{device_id}"},
    {"EditDevice", "PUT", "/v1.0/device/{device_id}"},
    {"GetDevice", "GET", "/v1.0/device/{device_id}"},
    {"GetDeviceStatistics", "GET", "/v1.0/device/{device_id}/statistics"},
    {"GetDeviceEvents", "GET", "/v1.0/device/{device_id}/events"},
    {"RemoveServerFromDevice", "DELETE", "/v1.0/device/{device_id}/{server_id}"},
    {"SearchDevice", "GET", "/v1.0/device"},
    {"AddServer", "POST", "/v1.0/server"},
    {"AddWebsiteToServer", "POST", "/v1.0/server/{server_id}"},
    {"DeleteServer", "DELETE", "/v1.0/server/{server_id}"},
    {"EditServer", "PUT", "/v1.0/server/{server_id}"},
    {"GetServer", "GET", "/v1.0/server/{server_id}"},
    {"GetServerStatistics", "GET", "/v1.0/server/{server_id}/statistics"},
    {"GetServerEvents", "GET", "/v1.0/server/{server_id}/events"},
    {"RemoveWebsiteFromServer", "DELETE", "/v1.0/server/{server_id}/{domain}"},
    {"SearchServer", "GET", "/v1.0/server"},
    {"AddUser", "POST", "/v1.0/user"},
    {"DeleteUser", "DELETE", "/v1.0/user/{user_id}"},
    {"EditUser", "PUT", "/v1.0/user/{user_id}"},
    {"GetUser", "GET", "/v1.0/user/{user_id}"},
    {"GetUserStatistics", "GET", "/v1.0/user/{user_id}/statistics"},
    {"GetUserEvents", "GET", "/v1.0/user/{user_id}/events"},
    {"SearchUser", "GET", "/v1.0/user"},
    {"AddWebsite", "POST", "/v1.0/website"},
    {"DeleteWebsite", "DELETE", "/v1.0/website/{domain}"},
    {"EditWebsite", "PUT", "/v1.0/website/{domain}"},
    {"GetWebsite", "GET", "/v1.0/website/{domain}"},
    {"GetWebsiteStatistics", "GET", "/v1.0/website/{domain}/statistics"},
    {"GetWebsiteEvents", "GET", "/v1.0/website/{domain}/events"},
    {"GetWebsiteSettings", "GET", "/v1.0/website/{domain}/settings"},
    {"EditWebsiteSettings", "PUT", "/v1.0/website/{domain}/settings"},
    {"SearchWebsite", "GET", "/v1.0/website"},
    {"GetListOfComponents", "GET", "/v1.0/component"},
    {"GetComponent", "GET", "/v1.0/component/{componentId}"},
    {"AssignWebsiteComponent", "PUT", "/v1.0/website/{domain}/component"},
    {"DeleteAssignedWebsiteComponent", "DELETE", "/v1.0/website/{domain}/component"},
    {"GetListOfAssignedWebsiteComponent", "GET", "/v1.0/website/{domain}/component"},
    {"GetVersion", "GET", "/v1.0/version"},
};

}  // namespace router_test

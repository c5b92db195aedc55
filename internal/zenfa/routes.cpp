// The route table. Order matters: the router tries the rows in this order.
#include "internal/zenfa/generic_proxy_handler.h"
#include "internal/zenfa/model/device.h"
#include "internal/zenfa/model/server.h"
#include "internal/zenfa/model/user.h"
#include "internal/zenfa/model/version.h"
#include "internal/zenfa/model/website.h"
#include "internal/zenfa/router.h"

namespace zenfa {

// Builds each row from the inside out: GenericProxyHandler makes the hooks for the row's type, and
// where a route needs more, a member of r wraps them and the result becomes the row's HandlerFunc.
// Nothing is registered here; NewHandler adds the rows later and calls fatal on one that the
// router refuses.
Router NewRouter(const Application& app) {
  Router r;
  // Set before the table because r itself is handed to the code that makes the hooks. Only the
  // pointer is kept, so app must outlive this Router and its copies; NewHandler follows it to
  // reach the metrics.
  r.App = &app;
  // A null last field drops only the hooks: NewHandler still wraps the row in logging and
  // authentication. The name also goes to the log line and the metrics, so renaming a row changes
  // both. Rows may share a pattern and differ by method: PUT on /v1.0/website/{domain} is
  // EditWebsite, DELETE is DeleteWebsite. AddWebsite and EditWebsite share UpdateWebsite, but only
  // the second has {domain} in its path, so the wrapper cannot count on it. The list is complete
  // before it is assigned, so r.Routes is still empty while the wrappers run.
  r.Routes = {
      {"Index", "GET", "/v1.0/", nullptr},
      {"AddDevice", "POST", "/v1.0/device", GenericProxyHandler<model::Device>(r)},
      {"AddServerToDevice", "POST", "/v1.0/device/{device_id}", GenericProxyHandler<model::Device>(r)},
      {"DeleteDevice", "DELETE", "/v1.0/device/{device_id}", nullptr},
      {"EditDevice", "PUT", "/v1.0/device/{device_id}", GenericProxyHandler<model::Device>(r)},
      {"GetDevice", "GET", "/v1.0/device/{device_id}", GenericProxyHandler<model::Device>(r)},
      {"GetDeviceStatistics", "GET", "/v1.0/device/{device_id}/statistics", nullptr},
      {"GetDeviceEvents", "GET", "/v1.0/device/{device_id}/events", nullptr},
      {"RemoveServerFromDevice", "DELETE", "/v1.0/device/{device_id}/{server_id}", nullptr},
      {"SearchDevice", "GET", "/v1.0/device", GenericProxyHandler<ListOf<model::Device>>(r)},
      {"AddServer", "POST", "/v1.0/server",
       r.AddServer(GenericProxyHandler<model::Server>(r))},
      {"AddWebsiteToServer", "POST", "/v1.0/server/{server_id}",
       r.UpdateServer(GenericProxyHandler<model::Server>(r))},
      {"DeleteServer", "DELETE", "/v1.0/server/{server_id}", nullptr},
      {"EditServer", "PUT", "/v1.0/server/{server_id}",
       r.UpdateServer(GenericProxyHandler<model::Server>(r))},
      {"GetServer", "GET", "/v1.0/server/{server_id}", GenericProxyHandler<model::Server>(r)},
      {"GetServerStatistics", "GET", "/v1.0/server/{server_id}/statistics", nullptr},
      {"GetServerEvents", "GET", "/v1.0/server/{server_id}/events", nullptr},
      {"RemoveWebsiteFromServer", "DELETE", "/v1.0/server/{server_id}/{domain}",
       r.RemoveWebsiteFromServer(GenericProxyHandler<AnyJSON>(r))},
      {"SearchServer", "GET", "/v1.0/server", GenericProxyHandler<ListOf<model::Server>>(r)},
      {"AddUser", "POST", "/v1.0/user", GenericProxyHandler<model::User>(r)},
      {"DeleteUser", "DELETE", "/v1.0/user/{user_id}", nullptr},
      {"EditUser", "PUT", "/v1.0/user/{user_id}", GenericProxyHandler<model::User>(r)},
      {"GetUser", "GET", "/v1.0/user/{user_id}", GenericProxyHandler<model::User>(r)},
      {"GetUserStatistics", "GET", "/v1.0/user/{user_id}/statistics", nullptr},
      {"GetUserEvents", "GET", "/v1.0/user/{user_id}/events", nullptr},
      {"SearchUser", "GET", "/v1.0/user", GenericProxyHandler<ListOf<model::User>>(r)},
      {"AddWebsite", "POST", "/v1.0/website",
       r.UpdateWebsite(GenericProxyHandler<model::Website>(r))},
      {"DeleteWebsite", "DELETE", "/v1.0/website/{domain}",
       r.DeleteWebsite(GenericProxyHandler<AnyJSON>(r))},
      {"EditWebsite", "PUT", "/v1.0/website/{domain}",
       r.UpdateWebsite(GenericProxyHandler<model::Website>(r))},
      {"GetWebsite", "GET", "/v1.0/website/{domain}", GenericProxyHandler<model::Website>(r)},
      {"GetWebsiteStatistics", "GET", "/v1.0/website/{domain}/statistics", nullptr},
      {"GetWebsiteEvents", "GET", "/v1.0/website/{domain}/events", nullptr},
      {"GetWebsiteSettings", "GET", "/v1.0/website/{domain}/settings",
       r.GetWebsiteSettings(GenericProxyHandler<model::WebsiteSettings>(r))},
      {"EditWebsiteSettings", "PUT", "/v1.0/website/{domain}/settings",
       r.UpdateWebsiteSettings(GenericProxyHandler<model::WebsiteSettings>(r))},
      {"SearchWebsite", "GET", "/v1.0/website", GenericProxyHandler<ListOf<model::Website>>(r)},
      {"GetListOfComponents", "GET", "/v1.0/component", nullptr},
      {"GetComponent", "GET", "/v1.0/component/{componentId}", nullptr},
      {"AssignWebsiteComponent", "PUT", "/v1.0/website/{domain}/component",
       r.AssignWebsiteComponent(GenericProxyHandler<AnyJSON>(r))},
      {"DeleteAssignedWebsiteComponent", "DELETE", "/v1.0/website/{domain}/component", nullptr},
      {"GetListOfAssignedWebsiteComponent", "GET", "/v1.0/website/{domain}/component", nullptr},
      {"GetVersion", "GET", "/v1.0/version", GenericProxyHandler<model::Version>(r)},
  };
  // The rows hold their hooks by shared_ptr, so moving or copying the Router leaves the records
  // where they are. The address of r has no such guarantee and cannot be relied on after this
  // return.
  return r;
}

}  // namespace zenfa

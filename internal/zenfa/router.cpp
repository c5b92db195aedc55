// Assembly of the HTTP handler: every route wrapped in request log, authentication and
// forwarding; unknown paths get a logged JSON 404 without authentication.
#include "internal/zenfa/router.h"

#include "internal/zenfa/application.h"
#include "internal/zenfa/utils.h"
#include "platform/router/router.h"

namespace zenfa {

http::Handler Router::NewHandler() const {
  auto router = std::make_shared<platform::router::Router>();
  router->set_not_found(Logger(
      [](http::IncomingRequest&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        co_await APIError(w, "The requested URI is not found", 404);
      },
      "Unknown"));
  for (const Route& route : Routes) {
    auto added = router->add(route.Method, route.Pattern, route.Name,
                             Logger(Authenticator(Proxy(route.HandlerFunc)), route.Name));
    // The table is fixed at build time; a row the router refuses is a programming error.
    if (!added) fatal("route " + route.Name + ": " + added.error().message());
  }
  return platform::router::as_handler(std::move(router));
}

}  // namespace zenfa

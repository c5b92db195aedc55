// Assembly of the HTTP handler: every route wrapped in request log, authentication and
// forwarding; unknown paths get a logged JSON 404 without authentication.
#include "internal/zenfa/router.h"

#include <chrono>

#include "internal/zenfa/application.h"
#include "internal/zenfa/metrics.h"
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
  const GatewayMetrics* metrics = App->metrics;
  if (!metrics) return platform::router::as_handler(std::move(router));
  return [router = std::shared_ptr<const platform::router::Router>(std::move(router)), metrics](
             http::IncomingRequest& req, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    const platform::router::Route* ran = nullptr;
    co_await router->serve(req, w, &ran);
    // A reply that wrote nothing goes out as 200.
    const unsigned status = w.status() != 0 ? w.status() : 200;
    metrics->request(ran ? std::string_view(ran->name) : std::string_view(),
                     ran ? std::string_view(ran->method) : req.method(), status,
                     std::chrono::steady_clock::now() - start);
  };
}

}  // namespace zenfa

#include "platform/router/router.h"

#include <algorithm>
#include <boost/system/errc.hpp>

#include "platform/router/canonical_path.h"
#include "platform/router/redirect.h"
#include "platform/url/clean_path.h"

namespace platform::router {
namespace asio = boost::asio;
using boost::beast::http::field;

namespace {

Error bad_route(std::string message) {
  return Error(make_error_code(boost::system::errc::invalid_argument), std::move(message));
}

// Go's http.NotFound, for a router whose owner installed no handler of its own.
asio::awaitable<void> default_not_found(http::IncomingRequest&, http::ResponseWriter& w) {
  w.header().set(field::content_type, "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.write_header(404);
  co_await w.write("404 page not found\n");
}

}  // namespace

Result<void> Router::add(std::string method, std::string_view path_template, std::string name,
                         http::Handler handler) {
  if (method.empty()) return bad_route("router: empty method");
  if (!name.empty() &&
      std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) { return r.name == name; })) {
    return bad_route("router: route name \"" + name + "\" already taken");
  }
  auto path = PathTemplate::compile(path_template);
  if (!path) return path.error();
  routes_.push_back(
      Route{std::move(method), std::move(*path), std::move(name), std::move(handler)});
  return {};
}

Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  if (!is_canonical_path(path)) {
    m.outcome = Match::Outcome::unclean_path;
    return m;
  }
  std::string_view values[PathTemplate::max_variables];
  const auto slashes = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
  const bool trailing = path.ends_with('/');
  const auto takes_path = [&](const Route& route) {
    return route.path.fits(slashes, trailing) && route.path.match(path, values);
  };
  for (const Route& route : routes_) {
    // The slash count first: it rules out most routes for less than a method comparison.
    if (!route.path.fits(slashes, trailing) || route.method != method || !takes_path(route)) {
      continue;
    }
    m.route = &route;
    m.outcome = trailing == route.path.ends_with_slash() ? Match::Outcome::route
                                                         : Match::Outcome::trailing_slash;
    m.values.assign(values, values + route.path.variables().size());
    return m;
  }
  // No route takes the method: whether another takes the path tells a 405 from a 404. Kept
  // apart so that the usual request matches no path of a route with another method.
  for (const Route& route : routes_) {
    if (route.method != method && takes_path(route)) {
      m.outcome = Match::Outcome::method_not_allowed;
      return m;
    }
  }
  m.outcome = Match::Outcome::not_found;
  return m;
}

// A plain call that hands back the route's own awaitable: a matched request, nearly every
// one, costs no coroutine of the router's.
asio::awaitable<void> Router::serve(http::IncomingRequest& req, http::ResponseWriter& w,
                                    const Route** ran) const {
  const Match m = match(req.method(), req.url().path);
  if (ran) *ran = m.outcome == Match::Outcome::route ? m.route : nullptr;
  if (m.outcome != Match::Outcome::route) return answer(req, w, m.outcome);
  const auto& names = m.route->path.variables();
  for (std::size_t i = 0; i < names.size(); ++i) {
    req.context().set_var(names[i], std::string(m.values[i]));
  }
  return m.route->handler(req, w);
}

asio::awaitable<void> Router::answer(http::IncomingRequest& req, http::ResponseWriter& w,
                                     Match::Outcome outcome) const {
  const url::URL& u = req.url();
  switch (outcome) {
    case Match::Outcome::route:
      co_return;  // served by serve()
    case Match::Outcome::unclean_path:
      // A bare redirect, as mux writes it: no body, no content type.
      w.header().set(field::location, location_with_path(u, url::clean_path(u.path)));
      w.write_header(301);
      co_return;
    case Match::Outcome::trailing_slash: {
      // Go's http.Redirect: the content type for GET and HEAD, the HTML link only for GET,
      // whose clients may show it. The path is canonical already, so the redirect's own path
      // cleaning would change nothing.
      const std::string location = location_with_slash_toggled(u);
      w.header().set(field::location, hex_escape_non_ascii(location));
      const std::string_view method = req.method();
      if (method == "GET" || method == "HEAD") {
        w.header().set(field::content_type, "text/html; charset=utf-8");
      }
      w.write_header(301);
      if (method == "GET") co_await w.write(moved_permanently_body(location));
      co_return;
    }
    case Match::Outcome::method_not_allowed:
      w.write_header(405);
      co_return;
    case Match::Outcome::not_found:
      if (not_found_) {
        co_await not_found_(req, w);
      } else {
        co_await default_not_found(req, w);
      }
      co_return;
  }
}

http::Handler as_handler(std::shared_ptr<const Router> router) {
  return [router = std::move(router)](http::IncomingRequest& req, http::ResponseWriter& w) {
    return router->serve(req, w);
  };
}

}  // namespace platform::router

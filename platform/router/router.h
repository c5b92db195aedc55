// Dispatches requests to handlers by exact method and path template, tried in registration
// order, with canonical-path and trailing-slash redirects and a bare 405 for a known path
// asked with another method (gorilla/mux with StrictSlash(true) and path cleaning on).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/container/static_vector.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/incoming_request.h"
#include "platform/http/response_writer.h"
#include "platform/http/server.h"
#include "platform/router/path_template.h"

namespace platform::router {

struct Route {
  std::string method;  // compared exactly: "get" is not "GET", HEAD is not GET
  PathTemplate path;
  std::string name;
  http::Handler handler;
};

// What the router makes of a method and a decoded path, before anything is written.
struct Match {
  enum class Outcome {
    route,               // run route->handler with the variables
    unclean_path,        // 301 to the canonical path
    trailing_slash,      // route matched, but its trailing '/' differs: 301 to the other form
    method_not_allowed,  // some template matched the path, no route took the method: 405
    not_found,           // no template matched the path
  };
  using Values = boost::container::static_vector<std::string_view, PathTemplate::max_variables>;

  Outcome outcome = Outcome::not_found;
  const Route* route = nullptr;  // for route and trailing_slash
  Values values;                 // values of route->path.variables(), views into the path
};

class Router {
 public:
  // Adds a route after those already added. Fails on a bad template, an empty method or a
  // name already taken (names may be empty).
  Result<void> add(std::string method, std::string_view path_template, std::string name,
                   http::Handler handler);
  // Runs for paths that no template matches; without one the reply is a plain-text 404.
  void set_not_found(http::Handler handler) { not_found_ = std::move(handler); }

  const std::vector<Route>& routes() const { return routes_; }

  // The decision for `path`, the request's decoded path. Allocates nothing.
  Match match(std::string_view method, std::string_view path) const;

  // Serves one request: redirects, 405 and 404 are answered here; a matched route gets the
  // path variables on the request's context and then runs. `ran`, when given, is set to
  // the route that ran, or nullptr (for a request's metrics, say).
  boost::asio::awaitable<void> serve(http::IncomingRequest& req, http::ResponseWriter& w,
                                     const Route** ran = nullptr) const;

 private:
  // The replies the router writes itself: redirects, 405 and 404.
  boost::asio::awaitable<void> answer(http::IncomingRequest& req, http::ResponseWriter& w,
                                      Match::Outcome outcome) const;

  std::vector<Route> routes_;
  http::Handler not_found_;
};

// A server handler that serves through `router`, which must not change afterwards.
http::Handler as_handler(std::shared_ptr<const Router> router);

}  // namespace platform::router

// The gateway's routes: the 41 rows of the API, each with its optional hook record, and
// the Router that holds them and builds the HTTP handler that serves them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/zenfa/application.h"
#include "platform/error/error.h"
#include "platform/http/incoming_request.h"
#include "platform/http/outgoing_request.h"
#include "platform/http/response_writer.h"
#include "platform/http/server.h"
#include "platform/http/upstream_response.h"

namespace zenfa {

namespace http = platform::http;
using platform::Error;

// The hooks of one route. A record either is absent or has RequestFunc and ResponseFunc;
// ValidateFunc is present only on the routes that refuse bad payloads.
struct ProxyHandler {
  // Before anything is forwarded; an error refuses the request with 409 (or the status of
  // its refusal, see refusal_status).
  std::function<boost::asio::awaitable<Error>(http::IncomingRequest&)> ValidateFunc;
  // While the outgoing request is prepared; cannot fail.
  std::function<boost::asio::awaitable<void>(http::OutgoingRequest&)> RequestFunc;
  // After the upstream answered, before the client sees anything; an error becomes 400.
  std::function<boost::asio::awaitable<Error>(http::UpstreamResponse&)> ResponseFunc;
};

// Hooks that prepare the request as `inner` does and answer the reply with
// `respond(inner, res)`, which calls inner's response hook in its turn.
template <class Respond>
std::shared_ptr<ProxyHandler> with_response_hook(std::shared_ptr<const ProxyHandler> inner,
                                                 Respond respond) {
  auto hooks = std::make_shared<ProxyHandler>();
  hooks->RequestFunc = [inner](http::OutgoingRequest& out) { return inner->RequestFunc(out); };
  hooks->ResponseFunc = [inner, respond](http::UpstreamResponse& res) {
    return respond(*inner, res);
  };
  return hooks;
}

// The key of a value that a request hook hands to the response hook of the same request.
using ContextKey = std::string_view;

// The client's website body as received, from the website request hook to its response hook.
inline constexpr ContextKey kWebsiteRequestPayload = "WebsiteRequestPayload";

struct Route {
  std::string Name;
  std::string Method;
  std::string Pattern;
  std::shared_ptr<const ProxyHandler> HandlerFunc;  // null: plain forwarding
};

class Router {
 public:
  const Application* App = nullptr;
  std::vector<Route> Routes;

  // Wrappers around the pass-through hooks of the server and website routes. Payloads with
  // loopback or frontend-cluster upstream addresses are refused; once the upstream accepted
  // a change, the websites concerned are mirrored into the store (or removed from it) for
  // the frontend nodes. Website load-balancer settings are kept from the upstream.
  std::shared_ptr<const ProxyHandler> UpdateServer(std::shared_ptr<const ProxyHandler> inner) const;
  // The pass-through hooks of AddServer with the check of the addresses it carries.
  std::shared_ptr<const ProxyHandler> AddServer(std::shared_ptr<const ProxyHandler> inner) const;
  std::shared_ptr<const ProxyHandler> RemoveWebsiteFromServer(
      std::shared_ptr<const ProxyHandler> inner) const;
  std::shared_ptr<const ProxyHandler> UpdateWebsite(
      std::shared_ptr<const ProxyHandler> inner) const;
  std::shared_ptr<const ProxyHandler> DeleteWebsite(
      std::shared_ptr<const ProxyHandler> inner) const;

  // The HTTP handler serving every route: request log, authentication and forwarding.
  http::Handler NewHandler() const;

  // Runs `inner`, then writes the request-log line named `name`.
  http::Handler Logger(http::Handler inner, std::string name) const;
  // Runs `inner` only for a request bearing the access key as its bearer token.
  http::Handler Authenticator(http::Handler inner) const;
  // Forwards to the upstream with the route's hooks.
  http::Handler Proxy(std::shared_ptr<const ProxyHandler> hooks) const;

  // Wrappers around the pass-through hooks of the website settings and component routes.
  // Settings reads show the load-balancer settings kept in the store; settings edits keep
  // them from the upstream and store them once it accepted the rest.
  std::shared_ptr<const ProxyHandler> GetWebsiteSettings(
      std::shared_ptr<const ProxyHandler> inner) const;
  std::shared_ptr<const ProxyHandler> UpdateWebsiteSettings(
      std::shared_ptr<const ProxyHandler> inner) const;
  // Applies the features of the assigned components and writes the website back through
  // our own EditWebsite route; the client then gets 204.
  std::shared_ptr<const ProxyHandler> AssignWebsiteComponent(
      std::shared_ptr<const ProxyHandler> inner) const;
};

// The Router with the route table, a fresh hook record for each row that has hooks.
Router NewRouter(const Application& app);

}  // namespace zenfa

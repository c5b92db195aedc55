// Component assignment. Once the upstream has assigned components to a website, the gateway
// applies the components' features to the website's settings and writes the website back
// through its own EditWebsite route, so the switches reach the store and the rulesets, rules
// and status reach the upstream by the same road as any client's edit.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/zenfa/component/apply_components.h"
#include "internal/zenfa/model/component.h"
#include "internal/zenfa/model/settings_mapping.h"
#include "internal/zenfa/model/website.h"
#include "internal/zenfa/own_address.h"
#include "internal/zenfa/payload_check.h"
#include "internal/zenfa/router.h"
#include "internal/zenfa/utils.h"
#include "platform/http/transport.h"
#include "platform/json/in_turns.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/url/escape.h"
#include "platform/url/url.h"

namespace zenfa {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// The write-back has a limit of its own: the client going away does not cut it short.
constexpr std::chrono::seconds kWriteBackTimeLimit{30};

Error deadline_exceeded() {
  return Error(make_error_code(boost::system::errc::timed_out), "context deadline exceeded");
}

// PUT of the website to our own EditWebsite route with the caller's bearer token, answered
// within kWriteBackTimeLimit. A reply of 300 or more is "failed to update website: N".
asio::awaitable<Error> executeUpdateWebsiteRequest(const http::UpstreamResponse& res,
                                                   const model::Website& website,
                                                   std::string_view domain) {
  std::string body = platform::json::encode(website);
  std::string authorization;
  auto found = res.request().header.find(bhttp::field::authorization);
  if (found != res.request().header.end()) authorization = found->value();

  // Shared with the timer's handler, which may run after this function has returned.
  auto ctx = std::make_shared<http::Context>();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, kWriteBackTimeLimit);
  deadline.async_wait([ctx](boost::system::error_code ec) {
    if (!ec) ctx->cancel(deadline_exceeded());
  });

  http::Transport transport;
  std::string address = own_address();
  for (;;) {
    // Our listener serves plain HTTP only.
    std::string target =
        "http://" + address + "/v1.0/website/" + platform::url::path_escape(domain);
    auto url = platform::url::parse(target);
    if (!url) co_return url.error();
    http::OutgoingRequest req(*ctx);
    req.method = "PUT";
    req.url = std::move(*url);
    req.header.set(bhttp::field::content_type, "application/json");
    req.header.set(bhttp::field::authorization, authorization);
    // The edit route forwards this header to the upstream; asking for gzip here would let the
    // upstream compress the reply that the edit route's hooks must decode.
    req.header.set(bhttp::field::accept_encoding, "identity");
    req.set_body(body);

    auto reply = co_await http::round_trip(transport, req);
    if (!reply) {
      // A drain that started meanwhile closed the listener this went to, before serving it,
      // and opened another: the write-back goes there once more.
      std::string moved = own_address();
      if (moved != address && !ctx->canceled()) {
        address = std::move(moved);
        continue;
      }
    }
    deadline.cancel();
    if (!reply) co_return platform::wrap("Put \"" + target + "\": ", reply.error());
    // The reply's body is not wanted; it goes with the reply and its connection.
    if (reply->status < 300) co_return Error();
    co_return Error(make_error_code(boost::system::errc::operation_not_permitted),
                    "failed to update website: " + std::to_string(reply->status));
  }
}

// The website to write back: the domain, the stored (or default) load-balancer settings,
// and what the components' features set on top of them.
asio::awaitable<platform::Result<model::Website>> assigned_website(
    const std::string& domain, const std::vector<model::Component>& components,
    platform::redis::Client& store) {
  model::Website website;
  website.Domain = domain;
  website.Settings.emplace();
  model::LoadBalancerSettings stored = co_await model::GetLocalWebsiteSettings(domain, store);
  website.Settings->Loadbalancer = std::move(stored);
  if (Error e = component::ApplyComponentsToWebsiteAsSettings(website, components)) co_return e;
  co_return website;
}

asio::awaitable<Error> apply_assignment(const ProxyHandler& inner, http::UpstreamResponse& res,
                                        platform::redis::Client& store) {
  if (res.status >= 300) co_return Error();
  auto body = co_await res.read_body();
  if (!body) co_return body.error();
  auto components = co_await platform::json::decode_in_turns<std::vector<model::Component>>(*body);
  if (!components) co_return components.error();

  std::string domain = domain_of(res);
  if (!domain.empty()) {
    auto website = co_await assigned_website(domain, *components, store);
    if (!website) co_return website.error();
    Error written = co_await executeUpdateWebsiteRequest(res, *website, domain);
    if (written) co_return written;
  }

  res.status = 204;
  res.body = http::Body();
  res.header.erase(bhttp::field::content_length);
  Error inner_result = co_await inner.ResponseFunc(res);
  co_return inner_result;
}

}  // namespace

std::shared_ptr<const ProxyHandler> Router::AssignWebsiteComponent(
    std::shared_ptr<const ProxyHandler> inner) const {
  auto hooks = with_response_hook(
      std::move(inner),
      [store = App->store](const ProxyHandler& inner, http::UpstreamResponse& res) {
        return apply_assignment(inner, res, store());
      });
  // The website is written back under the path's domain once the upstream has accepted.
  hooks->ValidateFunc = [](http::IncomingRequest& req) -> asio::awaitable<Error> {
    co_return check_path_domain(req);
  };
  return hooks;
}

}  // namespace zenfa

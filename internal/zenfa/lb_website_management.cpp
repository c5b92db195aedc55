#include "internal/zenfa/lb_website_management.h"

#include <fmt/format.h>
#include <boost/system/errc.hpp>

#include "internal/quillstead/website.h"
#include "internal/zenfa/lb_server_management.h"
#include "internal/zenfa/model/payload_website.h"
#include "internal/zenfa/model/settings_mapping.h"
#include "internal/zenfa/model/website_settings_fill.h"
#include "internal/zenfa/payload_check.h"
#include "internal/zenfa/refusal.h"
#include "internal/zenfa/request_payload.h"
#include "internal/zenfa/router.h"
#include "internal/zenfa/upstream_address.h"
#include "internal/zenfa/utils.h"
#include "internal/zenfa/with_context.h"
#include "platform/asio/uncancellable.h"
#include "platform/json/in_turns.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace zenfa {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kDeletedChannel = "website_deleted_events";

Error website_ip_format(std::string_view, const Error& csv) {
  return wrap("invalid IP addresses format: ", csv);
}

asio::awaitable<platform::Result<PayloadTargets>> website_targets(std::string_view body) {
  auto payload = co_await platform::json::decode_in_turns<PayloadWebsite>(body);
  if (!payload) co_return payload.error();
  PayloadTargets targets{std::move(payload->Ip), std::move(payload->Domain)};
  co_await platform::json::release_in_turns(std::move(*payload));
  co_return targets;
}

// The website's name in the path, then its addresses wherever the request carries them.
asio::awaitable<Error> validate_website_request(http::IncomingRequest& req, const Application& app,
                                                platform::redis::Client& store) {
  if (Error e = check_path_domain(req)) co_return e;
  co_return co_await check_write(req, {website_targets, website_ip_format, app.max_json_body},
                                 store);
}

// Keeps the client's JSON body for the response hook and forwards the payload without its
// load-balancer settings, which the upstream never sees.
asio::awaitable<void> strip_website_request(const ProxyHandler& inner, http::OutgoingRequest& out) {
  if (content_type_of(out.header) == kJSONContentType) {
    auto body = co_await out.read_body();
    if (!body) {
      platform::log::write(body.error().message());
      co_return;
    }
    auto payload = co_await platform::json::decode_in_turns<PayloadWebsite>(*body);
    if (!payload) {
      // The body stays in the request as received, so the upstream still gets it whole.
      platform::log::write(payload.error().message());
      co_return;
    }
    const std::size_t size = body->size();
    out.context().set_value(kWebsiteRequestPayload, std::move(*body));
    if (payload->Settings) payload->Settings->Loadbalancer.reset();
    out.set_body(co_await platform::json::encode_in_turns(*payload, size));
    co_await platform::json::release_in_turns(std::move(*payload));
  }
  co_await inner.RequestFunc(out);
}

// The client's load-balancer settings go into the website to be stored; a client that
// sent them without a certificate keeps the certificate already stored.
asio::awaitable<Error> merge_requested_settings(const http::UpstreamResponse& res,
                                                model::Website& website) {
  const std::string* sent = res.context().value<std::string>(kWebsiteRequestPayload);
  if (!sent) co_return refuse(Refusal::payload_missing, kPayloadMissing);
  auto payload = co_await platform::json::decode_in_turns<PayloadWebsite>(*sent);
  if (!payload) {
    platform::log::write(payload.error().message());
    co_return payload.error();
  }
  std::optional<model::LoadBalancerSettings> sent_settings;
  if (payload->Settings) sent_settings = std::move(payload->Settings->Loadbalancer);
  co_await platform::json::release_in_turns(std::move(*payload));
  if (!sent_settings) co_return Error();
  model::LoadBalancerSettings& requested = *sent_settings;
  if (!website.Settings) website.Settings.emplace();
  std::optional<model::LoadBalancerSettings>& current = website.Settings->Loadbalancer;
  if (!requested.Certificate) {
    requested.Certificate = current ? current->Certificate : std::nullopt;
  }
  current = std::move(requested);
  co_return Error();
}

asio::awaitable<Error> sync_website_reply(const ProxyHandler& inner, http::UpstreamResponse& res,
                                          platform::redis::Client& store) {
  if (res.status >= 300) co_return Error();
  auto body = co_await res.read_body();
  if (!body) co_return body.error();
  auto website = co_await model::decode_with_settings<model::Website>(*body, store);
  if (!website) {
    platform::log::write(website.error().message());
    co_return website.error();
  }
  // A nameless website would be stored under the bare key prefix and queued as "".
  if (website->Domain.empty()) co_return nameless_website_error();
  if (content_type_of(res.request().header) == kJSONContentType) {
    if (Error e = co_await merge_requested_settings(res, *website)) co_return e;
  }
  // Keyed by the domain the upstream answered with, not the one in the path.
  auto stored = co_await quillstead::Load(website->Domain, store);
  std::uint64_t version = stored ? stored->Version : 0;
  quillstead::Website record = model::WebsiteAPIToODSModel(version, *website);
  if (Error e = co_await record.Save(store)) co_return e;
  res.set_body(std::move(*body));
  co_return co_await inner.ResponseFunc(res);
}

asio::awaitable<Error> remove_deleted_website(const ProxyHandler& inner,
                                              http::UpstreamResponse& res,
                                              platform::redis::Client& store) {
  if (res.status >= 300) co_return Error();
  std::string domain = domain_of(res);
  if (!domain.empty()) {
    // The results do not matter to the client: the upstream has deleted the website. They
    // run to their end even if the client has gone meanwhile, as saves do: a record left
    // behind would keep a deleted website alive on the frontend nodes.
    std::string key = quillstead::store_key(domain);
    auto del = store.del(key);
    (void)co_await platform::uncancellable(std::move(del));
    auto publish = store.publish(kDeletedChannel, domain);
    (void)co_await platform::uncancellable(std::move(publish));
  }
  co_return co_await inner.ResponseFunc(res);
}

}  // namespace

asio::awaitable<Error> validateWebsitePayload(http::Context& ctx, const PayloadWebsite* website,
                                              platform::redis::Client& store) {
  if (!website) co_return Error();
  co_return co_await validate_upstream_addresses(ctx, website->Ip, store);
}

std::shared_ptr<const ProxyHandler> Router::UpdateWebsite(
    std::shared_ptr<const ProxyHandler> inner) const {
  auto hooks = std::make_shared<ProxyHandler>();
  hooks->ValidateFunc = [app = App](http::IncomingRequest& req) {
    return validate_website_request(req, *app, app->store());
  };
  hooks->RequestFunc = [inner](http::OutgoingRequest& out) {
    return strip_website_request(*inner, out);
  };
  hooks->ResponseFunc = [inner, store = App->store](http::UpstreamResponse& res) {
    return sync_website_reply(*inner, res, store());
  };
  return hooks;
}

std::shared_ptr<const ProxyHandler> Router::DeleteWebsite(
    std::shared_ptr<const ProxyHandler> inner) const {
  auto hooks = with_response_hook(
      std::move(inner),
      [store = App->store](const ProxyHandler& inner, http::UpstreamResponse& res) {
        return remove_deleted_website(inner, res, store());
      });
  // The domain is deleted from the store and announced to the frontend nodes as it stands.
  hooks->ValidateFunc = [](http::IncomingRequest& req) -> asio::awaitable<Error> {
    co_return check_path_domain(req);
  };
  return hooks;
}

}  // namespace zenfa

// The website settings routes. The upstream keeps a website's rulesets, rules and custom
// rules; the gateway keeps its load-balancer part in the website's stored record, where the
// frontend nodes read it. Reads therefore show the stored part in place of the upstream's,
// and edits keep the part from the upstream and store it once the upstream has accepted
// the rest.
#include <boost/beast/http/field.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "internal/quillstead/website.h"
#include "internal/zenfa/model/settings_mapping.h"
#include "internal/zenfa/model/website.h"
#include "internal/zenfa/payload_check.h"
#include "internal/zenfa/refusal.h"
#include "internal/zenfa/router.h"
#include "internal/zenfa/utils.h"
#include "internal/zenfa/with_context.h"
#include "platform/json/in_turns.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace zenfa {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// The client's settings document as received, handed from the edit's request hook to its
// response hook, which takes the load-balancer part from it.
constexpr ContextKey kWebsiteSettingsRequestPayload = "WebsiteSettingsRequestPayload";

// Only this exact type counts: "application/json; charset=UTF-8" is left alone.
bool sends_json(const http::Fields& header) {
  auto found = header.find(bhttp::field::content_type);
  return found != header.end() && found->value() == "application/json";
}

asio::awaitable<Error> read_settings(const ProxyHandler& inner, http::UpstreamResponse& res,
                                     platform::redis::Client& store) {
  if (res.status >= 300) co_return Error();
  std::string domain = domain_of(res);
  if (!domain.empty()) {
    auto body = co_await res.read_body();
    if (!body) co_return body.error();
    auto settings = co_await platform::json::decode_in_turns<model::WebsiteSettings>(*body);
    if (!settings) co_return settings.error();
    // Whatever the upstream holds under "loadbalancer" is not what the frontend nodes use.
    model::LoadBalancerSettings stored = co_await model::GetLocalWebsiteSettings(domain, store);
    settings->Loadbalancer = std::move(stored);
    res.set_body(co_await platform::json::encode_in_turns(*settings, body->size()));
    co_await platform::json::release_in_turns(std::move(*settings));
  }
  Error inner_result = co_await inner.ResponseFunc(res);
  co_return inner_result;
}

// Withholds the load-balancer part from the upstream and keeps the body as received for the
// response hook. A body that does not decode is forwarded as the client sent it (the read
// keeps its bytes), so the upstream judges it rather than receiving a truncated request.
asio::awaitable<void> hold_back_load_balancer(http::OutgoingRequest& req,
                                              std::shared_ptr<const ProxyHandler> inner) {
  if (sends_json(req.header)) {
    auto body = co_await req.read_body();
    if (!body) {
      platform::log::write(body.error().message());
      co_return;
    }
    auto settings = co_await platform::json::decode_in_turns<model::WebsiteSettings>(*body);
    if (!settings) {
      platform::log::write(settings.error().message());
      co_return;
    }
    const std::size_t size = body->size();
    req.context().set_value(kWebsiteSettingsRequestPayload, std::move(*body));
    settings->Loadbalancer.reset();
    req.set_body(co_await platform::json::encode_in_turns(*settings, size));
    co_await platform::json::release_in_turns(std::move(*settings));
  }
  co_await inner->RequestFunc(req);
}

// The record's options and certificate as the edit leaves them, and the reply showing the
// client's load-balancer part with the certificate now stored.
void merge_edit(quillstead::Website& record, model::WebsiteSettings& reply,
                const model::WebsiteSettings& sent) {
  reply.Loadbalancer = sent.Loadbalancer;
  record.Options = model::WebsiteAPISettingsToODSModel(reply);
  if (sent.Loadbalancer && sent.Loadbalancer->Certificate) {
    record.Certificate = model::certificate_api_to_ods_model(*sent.Loadbalancer->Certificate);
  }
  if (reply.Loadbalancer && record.Certificate) {
    const quillstead::Certificate& c = *record.Certificate;
    reply.Loadbalancer->Certificate = model::Certificate{c.Issuer, c.Public, c.Private};
  }
}

asio::awaitable<Error> store_edit(http::UpstreamResponse& res,
                                  std::shared_ptr<const ProxyHandler> inner,
                                  platform::redis::Client& store) {
  if (res.status >= 300) co_return Error();
  std::string domain = domain_of(res);
  if (!domain.empty() && sends_json(res.request().header)) {
    const std::string key = quillstead::store_key(domain);
    auto stored = co_await with_context(
        res.context(), [&key, &store](auto cancel) { return store.get(key, cancel); });
    if (!stored) co_return stored.error();
    auto record = co_await platform::json::decode_in_turns<quillstead::Website>(*stored);
    if (!record) co_return record.error();

    auto body = co_await res.read_body();
    if (!body) co_return body.error();
    auto reply = co_await platform::json::decode_in_turns<model::WebsiteSettings>(*body);
    if (!reply) co_return reply.error();

    const std::string* payload = res.context().value<std::string>(kWebsiteSettingsRequestPayload);
    if (!payload) co_return refuse(Refusal::payload_missing, kPayloadMissing);
    auto sent = co_await platform::json::decode_in_turns<model::WebsiteSettings>(*payload);
    if (!sent) {
      platform::log::write(sent.error().message());
      co_return sent.error();
    }

    merge_edit(*record, *reply, *sent);
    Error saved = co_await record->Save(store);
    if (saved) co_return saved;
    res.set_body(co_await platform::json::encode_in_turns(*reply, body->size()));
    co_await platform::json::release_in_turns(std::move(*reply));
    co_await platform::json::release_in_turns(std::move(*sent));
  }
  Error inner_result = co_await inner->ResponseFunc(res);
  co_return inner_result;
}

}  // namespace

std::shared_ptr<const ProxyHandler> Router::GetWebsiteSettings(
    std::shared_ptr<const ProxyHandler> inner) const {
  return with_response_hook(std::move(inner), [store = App->store](const ProxyHandler& inner,
                                                                   http::UpstreamResponse& res) {
    return read_settings(inner, res, store());
  });
}

std::shared_ptr<const ProxyHandler> Router::UpdateWebsiteSettings(
    std::shared_ptr<const ProxyHandler> inner) const {
  auto hooks = std::make_shared<ProxyHandler>();
  // The record stored is the path's domain; a JSON body is read here, within its limit, so
  // that the request hook finds it in memory.
  hooks->ValidateFunc = [app = App](http::IncomingRequest& req) -> asio::awaitable<Error> {
    if (Error e = check_path_domain(req)) co_return e;
    if (sends_json(req.header())) {
      auto body = co_await read_json_body(req, app->max_json_body);
      if (!body) co_return body.error();
    }
    co_return Error();
  };
  hooks->RequestFunc = [inner](http::OutgoingRequest& req) {
    return hold_back_load_balancer(req, inner);
  };
  hooks->ResponseFunc = [inner, store = App->store](http::UpstreamResponse& res) {
    return store_edit(res, inner, store());
  };
  return hooks;
}

}  // namespace zenfa

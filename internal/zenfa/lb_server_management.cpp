// The server routes that change which websites a server carries or where it points
// (AddWebsiteToServer, EditServer) and the detach route (RemoveWebsiteFromServer): their
// form payloads must name acceptable upstream addresses, and every website that the
// upstream's server reply lists is mirrored into the store for the frontend nodes.
#include <fmt/format.h>
#include <boost/system/errc.hpp>

#include "internal/quillstead/website.h"
#include "internal/zenfa/lb_server_management.h"
#include "internal/zenfa/model/settings_mapping.h"
#include "internal/zenfa/model/website_settings_fill.h"
#include "internal/zenfa/payload_check.h"
#include "internal/zenfa/refusal.h"
#include "internal/zenfa/request_payload.h"
#include "internal/zenfa/router.h"
#include "internal/zenfa/upstream_address.h"
#include "internal/zenfa/utils.h"
#include "platform/json/in_turns.h"
#include "platform/log/log.h"

namespace zenfa {
namespace {

namespace asio = boost::asio;

Error server_ip_format(std::string_view value, const Error&) {
  return refuse(Refusal::ip_format, fmt::format("invalid IP address format: {}", value));
}

asio::awaitable<platform::Result<PayloadTargets>> server_targets(std::string_view body) {
  auto server = co_await platform::json::decode_in_turns<model::Server>(body);
  if (!server) co_return server.error();
  PayloadTargets targets{std::move(server->Ip), {}};
  co_await platform::json::release_in_turns(std::move(*server));
  co_return targets;
}

// The routes that change a server take forms only; every "ip" value is checked, the body's
// and the query's.
asio::awaitable<Error> validate_server_request(http::IncomingRequest& req,
                                               platform::redis::Client& store) {
  std::string_view content_type = content_type_of(req.header());
  if (content_type != kFormContentType) {
    co_return refuse(Refusal::content_type, fmt::format("invalid content type: {}, expected {}",
                                                        content_type, kFormContentType));
  }
  if (Error e = single_content_type(req.header())) co_return e;
  if (auto body = co_await read_form(req); !body) co_return body.error();
  // req.form stays as it is while its values are used.
  if (Error e =
          co_await check_ip_values(req.context(), ip_values(*req.form), server_ip_format, store)) {
    co_return e;
  }
  // The client's bytes are forwarded as they came; the cleaned list served the check only.
  req.set_read_body();
  co_return Error();
}

// The response hook of the server routes and of the detach route.
asio::awaitable<Error> sync_server_reply(const ProxyHandler& inner, http::UpstreamResponse& res,
                                         platform::redis::Client& store) {
  if (res.status >= 300) co_return Error();
  auto body = co_await res.read_body();
  if (!body) co_return body.error();
  auto server = co_await model::decode_with_settings<model::Server>(*body, store);
  if (!server) {
    platform::log::write(server.error().message());
    co_return server.error();
  }
  if (Error e = co_await processServerResponse(*server, store)) co_return e;
  res.set_body(std::move(*body));
  co_return co_await inner.ResponseFunc(res);
}

// sync_server_reply with the calling thread's store client.
auto sync_reply(StoreClient store) {
  return [store](const ProxyHandler& inner, http::UpstreamResponse& res) {
    return sync_server_reply(inner, res, store());
  };
}

}  // namespace

asio::awaitable<Error> validateServer(http::Context& ctx, const model::Server* server,
                                      platform::redis::Client& store) {
  if (!server) co_return Error();
  co_return co_await validate_upstream_addresses(ctx, server->Ip, store);
}

Error nameless_website_error() {
  return refuse(Refusal::nameless_website, "upstream reply holds a website without a domain");
}

asio::awaitable<Error> processServerResponse(const model::Server& server,
                                             platform::redis::Client& store) {
  if (!server.Website) co_return Error();
  // A nameless website would be stored under the bare key prefix and queued as ""; such a
  // reply is refused before anything of it is stored.
  for (const model::Website& website : *server.Website) {
    if (website.Domain.empty()) co_return nameless_website_error();
  }
  for (const model::Website& website : *server.Website) {
    auto stored = co_await quillstead::Load(website.Domain, store);
    std::uint64_t version = stored ? stored->Version : 0;
    quillstead::Website record = model::WebsiteAPIToODSModel(version, website);
    if (Error e = co_await record.Save(store)) co_return e;
  }
  co_return Error();
}

std::shared_ptr<const ProxyHandler> Router::UpdateServer(
    std::shared_ptr<const ProxyHandler> inner) const {
  auto hooks = with_response_hook(std::move(inner), sync_reply(App->store));
  hooks->ValidateFunc = [store = App->store](http::IncomingRequest& req) {
    return validate_server_request(req, store());
  };
  return hooks;
}

std::shared_ptr<const ProxyHandler> Router::AddServer(
    std::shared_ptr<const ProxyHandler> inner) const {
  auto hooks = std::make_shared<ProxyHandler>(*inner);
  hooks->ValidateFunc = [app = App](http::IncomingRequest& req) {
    return check_write(req, {server_targets, server_ip_format, app->max_json_body}, app->store());
  };
  return hooks;
}

std::shared_ptr<const ProxyHandler> Router::RemoveWebsiteFromServer(
    std::shared_ptr<const ProxyHandler> inner) const {
  return with_response_hook(std::move(inner), sync_reply(App->store));
}

}  // namespace zenfa

// Forwarding one route's requests to the upstream: the validation hook, the upstream's URL
// and forwarding headers, the route's request and response hooks, and the JSON error
// replies for a refused request (409) or a failed exchange (400).
#include <boost/beast/http/field.hpp>
#include <memory>

#include "internal/zenfa/metrics.h"
#include "internal/zenfa/proxy_url.h"
#include "internal/zenfa/refusal.h"
#include "internal/zenfa/router.h"
#include "internal/zenfa/utils.h"
#include "platform/http/listen.h"
#include "platform/http/reverse_proxy.h"

namespace zenfa {
namespace {

namespace bhttp = boost::beast::http;

// The client's address without its port ("[::1]:5" gives "::1"), or the whole remote
// address when it does not split.
std::string_view client_address(const http::IncomingRequest& in) {
  auto host = in.remote_host();
  return host ? *host : std::string_view(in.remote_address());
}

// "X-Anything" in any spelling of its case; a header named just "X-" stays.
bool is_x_header(std::string_view name) {
  return name.size() > 2 && (name[0] == 'x' || name[0] == 'X') && name[1] == '-';
}

void rewrite_forwarding_headers(http::OutgoingRequest& out, const Application& app) {
  http::Fields& h = out.header;
  // One pass: Host, Forwarded and every X- header go.
  for (auto it = h.begin(); it != h.end();) {
    const bool gone = it->name() == bhttp::field::host || it->name() == bhttp::field::forwarded ||
                      is_x_header(it->name_string());
    it = gone ? h.erase(it) : std::next(it);
  }
  const std::string_view client = out.incoming() ? client_address(*out.incoming()) : "";
  out.host = app.url.host;
  // None of these is left above, so each is inserted, not set (which searches for others);
  // their name codes are looked up once.
  static const auto code = [](std::string_view name) { return bhttp::string_to_field(name); };
  static const bhttp::field forwarded_for = code("X-Forwarded-For");
  static const bhttp::field real_ip = code("X-Real-Ip");
  static const bhttp::field forwarded_host = code("X-Forwarded-Host");
  static const bhttp::field forwarded_proto = code("X-Forwarded-Proto");
  h.insert(bhttp::field::host, app.url.host);
  h.insert(forwarded_for, "X-Forwarded-For", client);
  h.insert(real_ip, "X-Real-Ip", client);
  h.insert(forwarded_host, "X-Forwarded-Host", app.url.host);
  h.insert(forwarded_proto, "X-Forwarded-Proto", app.url.scheme);
}

// The upstream's URL and the forwarding headers, before the route's request hook.
void rewrite_outgoing(http::OutgoingRequest& out, const Application& app) {
  rewriteRequestURL(out.url, app.url);
  rewrite_forwarding_headers(out, app);
}

}  // namespace

http::Handler Router::Proxy(std::shared_ptr<const ProxyHandler> hooks) const {
  const Application* app = App;
  auto proxy = std::make_shared<http::ReverseProxy>();
  proxy->transport.tls = app->tls_context;
  proxy->transport.pool = app->upstream_pool;
  proxy->max_read_reply = app->max_filtered_reply;
  if (app->metrics) proxy->transport.events = app->metrics->upstream_events();
  if (hooks) {
    // A plain call that does the rewriting and hands back the request hook's own awaitable:
    // no coroutine of its own around the hook.
    proxy->rewrite = [app, hooks](http::OutgoingRequest& out) {
      rewrite_outgoing(out, *app);
      return hooks->RequestFunc(out);
    };
  } else {
    proxy->retarget = [app](http::OutgoingRequest& out) { rewrite_outgoing(out, *app); };
  }
  if (hooks) {
    proxy->modify_response = [hooks](http::UpstreamResponse& res) {
      return hooks->ResponseFunc(res);
    };
  }
  proxy->error_handler = [](http::ResponseWriter& w, http::IncomingRequest&,
                            const Error& error) -> boost::asio::awaitable<void> {
    co_await APIError(w, error.message(), 400);
  };

  if (!hooks || !hooks->ValidateFunc) {
    // Nothing to refuse: the engine's own awaitable, with no coroutine around it.
    return
        [proxy](http::IncomingRequest& in, http::ResponseWriter& w) { return proxy->serve(in, w); };
  }
  return [proxy, hooks](http::IncomingRequest& in,
                        http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    if (Error refused = co_await hooks->ValidateFunc(in)) {
      const unsigned status = refusal_status(refused.code());
      // The rest of a body too large to read is not waited for.
      if (status == 413) w.set_keep_alive(false);
      co_await APIError(w, refused.message(), status);
      co_return;
    }
    co_await proxy->serve(in, w);
  };
}

}  // namespace zenfa

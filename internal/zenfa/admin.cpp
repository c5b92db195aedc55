/*
 * Answers liveness, readiness and metrics requests over HTTP. The handler picks the answer by path
 * and then by method, unready finds the reason to refuse traffic, if there is one, and text and
 * reply send the result with its length. Only the readiness path sends a PING to the store.
 */
#include "internal/zenfa/admin.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <string>
#include <variant>

#include "internal/zenfa/metrics.h"

namespace zenfa {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace http = platform::http;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> reply(http::ResponseWriter& w, unsigned status, std::string_view content_type,
                            std::string_view body) {
  w.header().set(bhttp::field::content_type, content_type);
  w.header().set(bhttp::field::content_length, std::to_string(body.size()));
  w.write_header(status);
  co_await w.write(body);
}

asio::awaitable<void> text(http::ResponseWriter& w, unsigned status, std::string_view body) {
  co_await reply(w, status, "text/plain; charset=utf-8", body);
}

// Why the gateway is not ready, or nothing.
asio::awaitable<std::string> unready(const AdminOptions& options) {
  // Asked first, so a draining gateway answers without a store command.
  if (options.draining && options.draining()) co_return "draining";
  asio::steady_timer timer(co_await asio::this_coro::executor, options.ready_timeout);
  // The PING is cancelled when the time is up; a dead store would otherwise keep it in
  // its retries for a long while.
  auto first = co_await (options.store().ping() || timer.async_wait(asio::use_awaitable));
  // Index 1 is the timer. A PING that fails in time still wins the race, as its error is a
  // returned value and not an exception, so index 0 needs the check below.
  if (first.index() == 1) {
    co_return "store: no reply to PING within " + std::to_string(options.ready_timeout.count()) +
        " ms";
  }
  const platform::Error& pinged = std::get<0>(first);
  if (pinged) co_return "store: " + pinged.message();
  co_return "";
}

}  // namespace

// Copies of the handler share one set of options. The coroutine reaches them through the handler's
// capture, so the handler must outlive the replies it has started.
http::Handler admin_handler(AdminOptions options) {
  auto shared = std::make_shared<const AdminOptions>(std::move(options));
  return [shared](http::IncomingRequest& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    const AdminOptions& options = *shared;
    const std::string_view path = req.url().path;
    // Path before method: a POST to an unknown path gets 404, one to /healthz gets 405.
    if (path != "/healthz" && path != "/readyz" && path != "/metrics") {
      co_return co_await text(w, 404, "404 page not found\n");
    }
    if (req.method() != "GET") {
      w.header().set(bhttp::field::allow, "GET");
      co_return co_await text(w, 405, "405 method not allowed\n");
    }
    // Looks at neither the drain nor the store, so it stays 200 while /readyz answers 503.
    if (path == "/healthz") co_return co_await text(w, 200, "ok");
    if (path == "/readyz") {
      std::string why = co_await unready(options);
      if (why.empty()) co_return co_await text(w, 200, "ok");
      co_return co_await text(w, 503, why);
    }
    const std::string scrape = options.metrics ? options.metrics->scrape() : std::string();
    co_await reply(w, 200, "text/plain; version=0.0.4; charset=utf-8", scrape);
  };
}

}  // namespace zenfa

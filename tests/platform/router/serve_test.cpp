// The router answering real requests: the bytes a client receives for each kind of decision,
// and what a route's handler sees. Each request runs over a connected loopback socket pair.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <map>
#include <memory>
#include <optional>

#include "platform/router/router.h"
#include "tests/platform/router/gateway_routes.h"

namespace platform::router {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
using Reply = beast::http::response<beast::http::string_body>;
using Vars = std::map<std::string, std::string>;

// Which handler ran and what it saw.
struct Seen {
  // Stays empty when neither a route nor the not-found handler ran, as for a redirect or a 405.
  std::string handler;
  // Owned copies, because the tests compare them after the request inside exchange() is gone.
  Vars vars;
};

// Serves one request through `router` and returns the reply as the client parsed it.
std::optional<Reply> exchange(const Router& router, std::string_view method,
                              std::string_view target, const Route** ran = nullptr) {
  // Declared before the sockets so that it is destroyed after them.
  asio::io_context ioc;
  // Port 0 lets the system pick a free port, which local_endpoint() then reports to the client.
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(ioc), server(ioc);
  // A blocking connect before accept works on one thread: the listening socket queues the
  // connection until accept takes it.
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);

  auto url = url::parse_request_uri(target);
  EXPECT_TRUE(url) << target;
  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
  // above and the caller asserts on the empty optional.
  if (!url) return std::nullopt;
  http::IncomingRequest::Head head;
  head.method_string(method);
  head.target(target);
  head.version(11);
  http::Context ctx;
  http::IncomingRequest req(std::move(head), std::move(*url), "127.0.0.1:1", http::Body(), ctx);
  // The writer and the client's parser must agree on this flag, since a reply to HEAD carries no
  // body whatever its headers say.
  const bool head_request = method == "HEAD";
  http::ResponseWriter w(server, 11, head_request, false);

  // Capturing by reference is fine because ioc.run() below returns only once the coroutine has
  // ended, while these locals still exist.
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await router.serve(req, w, ran);
        co_await w.finish();
        error_code ignored;
        // Signals end of stream, so a client still expecting bytes gets an error instead of
        // blocking forever.
        server.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      },
      asio::detached);
  // The whole reply is written before the client reads any of it, so it has to fit in the socket
  // buffers; a larger one would leave the write waiting here for a reader that has not started.
  ioc.run();

  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  // Without this a HEAD reply that announces a length would make the parser wait for a body that
  // never comes.
  parser.skip(head_request);
  error_code ec;
  beast::http::read(client, buffer, parser, ec);
  EXPECT_FALSE(ec) << method << " " << target << ": " << ec.message();
  if (ec) return std::nullopt;
  return parser.release();
}

// The gateway's table; every route records its name and variables in `seen`.
std::unique_ptr<Router> recording_router(Seen& seen) {
  // The handlers keep a reference to `seen`, so it must outlive the router. A unique_ptr serves a
  // sole owner and also converts to the shared_ptr that as_handler() takes.
  auto router = std::make_unique<Router>();
  for (const auto& row : router_test::gateway_routes) {
    std::string name(row.name);
    // The name is captured by value because the loop's string dies with each turn, long before the
    // handler runs.
    auto added = router->add(std::string(row.method), row.pattern, name,
                             [&seen, name](http::IncomingRequest& req,
                                           http::ResponseWriter& w) -> asio::awaitable<void> {
                               seen.handler = name;
                               // Adds to the map without clearing it, so each request needs a
                               // fresh Seen.
                               for (const auto& [k, v] : req.context().vars()) seen.vars[k] = v;
                               co_await w.write("route " + name);
                             });
    EXPECT_TRUE(added);
  }
  router->set_not_found(
      [&seen](http::IncomingRequest&, http::ResponseWriter& w) -> asio::awaitable<void> {
        seen.handler = "not found";
        // Route handlers set no status and the table expects 200 for them; here 404 has to be set
        // before the body is written.
        w.write_header(404);
        co_await w.write("nothing here");
      });
  return router;
}

TEST(Serve, RepliesPerDecision) {
  constexpr std::string_view html = "text/html; charset=utf-8";
  struct Case {
    std::string_view method, target;
    unsigned status;
    // An empty string here means the header must be absent, not merely blank; the same holds for
    // content_type.
    std::string_view location = {};  // expected "Location", empty for none
    std::string_view content_type = {};
    std::string_view body = {};
    std::string_view handler = {};  // expected handler to run, empty for none
    Vars vars = {};
  };
  // Matching uses the decoded path: a%2Fb becomes two segments, a and b, and fits no website
  // template, hence 404, while a%3Fb stays one segment and is escaped again in the redirect.
  const Case cases[] = {
      {"GET", "/v1.0/version", 200, {}, {}, "route GetVersion", "GetVersion"},
      {"GET",
       "/v1.0/website/%41bc",
       200,
       {},
       {},
       "route GetWebsite",
       "GetWebsite",
       {{"domain", "Abc"}}},
      {"DELETE",
       "/v1.0/server/7/statistics",
       200,
       {},
       {},
       "route RemoveWebsiteFromServer",
       "RemoveWebsiteFromServer",
       {{"server_id", "7"}, {"domain", "statistics"}}},
      // Cleaning: a bare 301 whatever the method, query kept, path in escaped form.
      {"GET", "/v1.0//device", 301, "/v1.0/device"},
      {"POST", "/v1.0//device?x=1&y=a%20b", 301, "/v1.0/device?x=1&y=a%20b"},
      {"GET", "/a/../b", 301, "/b"},
      {"GET", "/./", 301, "/"},
      {"GET", "//v1.0/website/a%20b", 301, "/v1.0/website/a%20b"},
      // An absolute-form target: the redirect stays on this server.
      {"GET", "http://evil.example//v1.0/version", 301, "/v1.0/version"},
      // Trailing slash: the HTML link for GET only.
      {"GET", "/v1.0/device/", 301, "/v1.0/device", html,
       "<a href=\"/v1.0/device\">Moved Permanently</a>.\n"},
      {"GET", "/v1.0/device/?q=1&r=2", 301, "/v1.0/device?q=1&r=2", html,
       "<a href=\"/v1.0/device?q=1&amp;r=2\">Moved Permanently</a>.\n"},
      {"GET", "/v1.0", 301, "/v1.0/", html, "<a href=\"/v1.0/\">Moved Permanently</a>.\n"},
      {"POST", "/v1.0/device/", 301, "/v1.0/device"},
      {"GET", "http://evil.example/v1.0/device/?q", 301, "/v1.0/device?q", html,
       "<a href=\"/v1.0/device?q\">Moved Permanently</a>.\n"},
      {"PUT", "/v1.0/website/a%3Fb/settings/?x", 301, "/v1.0/website/a%3Fb/settings?x"},
      // Known path, other method.
      {"PATCH", "/v1.0/device", 405},
      {"HEAD", "/v1.0/version", 405},
      {"get", "/v1.0/version", 405},
      // Unknown path.
      {"GET", "/v2.0/x", 404, {}, {}, "nothing here", "not found"},
      {"GET", "/v1.0/website/a%2Fb", 404, {}, {}, "nothing here", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    Seen seen;
    const auto router = recording_router(seen);
    // Starts null and stays so unless a route runs, which tells a matched route from the not-found
    // handler.
    const Route* ran = nullptr;
    const auto reply = exchange(*router, c.method, c.target, &ran);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), c.status);
    // The route that ran is told; a redirect, a 405 and the not-found handler are no route.
    EXPECT_EQ(ran ? ran->name : "", c.handler == "not found" ? "" : c.handler);
    const auto location = reply->find(beast::http::field::location);
    if (c.location.empty()) {
      EXPECT_EQ(location, reply->end());
    } else {
      ASSERT_NE(location, reply->end());
      EXPECT_EQ(location->value(), c.location);
    }
    const auto content_type = reply->find(beast::http::field::content_type);
    if (c.content_type.empty()) {
      // The streamed value is evaluated only on failure, when the iterator does point at a header.
      EXPECT_EQ(content_type, reply->end()) << content_type->value();
    } else {
      ASSERT_NE(content_type, reply->end());
      EXPECT_EQ(content_type->value(), c.content_type);
    }
    // Pins that a 405 reply, like the others, names no permitted methods.
    EXPECT_EQ(reply->count(beast::http::field::allow), 0u);
    EXPECT_EQ(reply->body(), c.body);
    // With an empty expectation this proves that a redirect or 405 ran no handler at all.
    EXPECT_EQ(seen.handler, c.handler);
    EXPECT_EQ(seen.vars, c.vars);
  }
}

TEST(Serve, DefaultNotFoundIsPlainText) {
  Router router;
  // The empty handler is never called, since /b does not match this route.
  ASSERT_TRUE(router.add("GET", "/a", "a", {}));
  const auto reply = exchange(router, "GET", "/b");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 404);
  EXPECT_EQ((*reply)[beast::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(reply->body(), "404 page not found\n");
}

TEST(Serve, WorksAsAServerHandler) {
  Seen seen;
  // Serving needs only a const router, so the handler can share ownership of one that no longer
  // changes.
  std::shared_ptr<const Router> router = recording_router(seen);
  const http::Handler handler = as_handler(router);
  Router outer;  // a router whose only route hands everything to the inner one
  ASSERT_TRUE(outer.add("GET", "/v1.0/user/{user_id}", "outer", handler));
  const auto reply = exchange(outer, "GET", "/v1.0/user/u1");
  ASSERT_TRUE(reply);
  // The outer handler writes nothing itself, so this body shows that the inner router matched the
  // same request again and ran its own route.
  EXPECT_EQ(reply->body(), "route GetUser");
  EXPECT_EQ(seen.vars, (Vars{{"user_id", "u1"}}));
}

}  // namespace
}  // namespace platform::router

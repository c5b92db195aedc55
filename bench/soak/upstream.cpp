/*
 * Runs an HTTP server of coroutines on the one thread that calls `serve_upstream`. `accept` gives
 * each new socket a `serve` coroutine of its own, which reads a request, lets `answer` fill in the
 * reply and writes it, in turn, until the connection ends. The lists and other prepared bodies are
 * built once in `Replies` and shared read-only by the connections, so a request only copies one.
 * Since one thread does everything, waits have to be co_awaited: a blocking call would hold up
 * every connection.
 */
#include "bench/soak/upstream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace soak {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

std::string website(std::string_view domain, int i) {
  std::string d(domain);
  return R"({"domain":")" + d + R"(","subdomain":["www.)" + d +
         R"("],"user_id":"u1","ip":["10.1.)" + std::to_string(i / 250) + "." +
         std::to_string(i % 250 + 1) +
         R"(:443"],"tag":["soak"],"status":"online","unknown":{"dropped":true},)"
         R"("settings":{"rulesets":{"r1":true},"rules":{"a":"b"},)"
         R"("loadbalancer":{"force_https":false}}})";
}

std::string device(int i) {
  return R"({"id":"dev-)" + std::to_string(i) +
         R"(","user_id":"u1","name":"device","zone":"eu","ip":["10.2.0.)" +
         std::to_string(i % 250 + 1) + R"("],"tag":["soak"],"secret":"dropped","server":[]})";
}

template <class F>
std::string list(int n, F item) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += item(i);
  }
  return out + "]";
}

// The "domain" value of a JSON body, found without a parser: the driver writes it first.
std::string domain_of(std::string_view body) {
  // The key must match to the byte, so a space after the colon counts as no domain. In
  // {"domain":"a.example"} the key is found at 1, the value starts at 11 and its closing quote is
  // at 20, which gives the 9 characters of a.example. Without a closing quote the result is empty.
  constexpr std::string_view key = R"("domain":")";
  auto at = body.find(key);
  if (at == std::string_view::npos) return "missing.example";
  auto start = at + key.size();
  auto end = body.find('"', start);
  return std::string(body.substr(start, end == std::string_view::npos ? 0 : end - start));
}

struct Replies {
  std::string websites =
      list(20, [](int i) { return website("soak-" + std::to_string(i) + ".example", i); });
  std::string devices = list(20, device);
  std::string big = std::string(1 << 20, 'x');
  std::string small = R"({"requests":1234567,"bytes":987654321,"status":"ok"})";
};

// The reply to `req`; false when the connection is to be reset instead.
asio::awaitable<bool> answer(const bhttp::request<bhttp::string_body>& req,
                             bhttp::response<bhttp::string_body>& res, const Replies& replies) {
  std::string_view target = req.target();
  res.set(bhttp::field::content_type, "application/json");
  // The tests by content come before the exact routes, so /v1.0/website/reset resets the
  // connection instead of naming a website.
  if (target.find("/reset") != std::string_view::npos) co_return false;
  if (target.find("/fail500") != std::string_view::npos) {
    res.result(bhttp::status::internal_server_error);
    res.body() = R"({"code":500,"message":"upstream failure"})";
    co_return true;
  }
  if (target.find("/slow/") != std::string_view::npos) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
    error_code ec;
    // Suspends this connection alone; the thread goes on serving the others meanwhile.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    res.body() = replies.small;
    co_return true;
  }
  if (target.find("/big/") != std::string_view::npos) {
    res.set(bhttp::field::content_type, "application/octet-stream");
    res.body() = replies.big;
    co_return true;
  }
  constexpr std::string_view one = "/v1.0/website/";
  if (req.method() == bhttp::verb::get && target == "/v1.0/website") {
    res.body() = replies.websites;
  } else if (req.method() == bhttp::verb::get && target == "/v1.0/device") {
    res.body() = replies.devices;
  } else if (req.method() == bhttp::verb::post && target == "/v1.0/website") {
    res.body() = website(domain_of(req.body()), 3);
  } else if (target.starts_with(one) && target.find('/', one.size()) == std::string_view::npos) {
    // Reached by any method, but only when no further slash follows the domain:
    // /v1.0/website/a.example is answered here, /v1.0/website/a.example/x with the small object.
    res.body() = website(target.substr(one.size()), 7);
  } else {
    res.body() = replies.small;
  }
  co_return true;
}

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const Replies> replies) {
  // Outlives the single request, because a read may take in bytes of the next one, which the next
  // round then parses from here.
  boost::beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    error_code ec;
    co_await bhttp::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    // A client closing between requests ends up here too; the socket closes as the coroutine's
    // frame is destroyed.
    if (ec) co_return;
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
    if (!co_await answer(req, res, *replies)) {
      // A zero linger turns the close into a reset.
      socket.set_option(asio::socket_base::linger(true, 0), ec);
      socket.close(ec);
      co_return;
    }
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it has to follow `answer`; without a length the client
    // could not tell where a kept connection's reply ends.
    res.prepare_payload();
    co_await bhttp::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept(tcp::acceptor acceptor, std::shared_ptr<const Replies> replies) {
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    // Detached, so the loop accepts the next client at once; each coroutine's own `replies`
    // pointer keeps the bodies alive.
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), replies), asio::detached);
  }
}

}  // namespace

void serve_upstream(asio::io_context& io, tcp::acceptor acceptor) {
  // The bodies are built here, before the first accept. Nothing is served until `run`, which then
  // keeps going because the accept loop always has an operation pending.
  asio::co_spawn(io, accept(std::move(acceptor), std::make_shared<const Replies>()),
                 asio::detached);
  io.run();
}

}  // namespace soak

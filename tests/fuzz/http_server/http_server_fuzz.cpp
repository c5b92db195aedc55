// Feeds arbitrary bytes, as what a client sends, to the server's connection loop
// (serve_connection) over a real loopback connection: the input is written on one end and
// that end is then half-closed, so the server meets the end of the stream instead of
// waiting for more. The handler reads the body as the path asks (whole, piece by piece, or
// not at all, left to the server to skip) and replies, with an interim reply when asked;
// refusals come from the server itself. Everything the server writes is read until it
// closes. Traps when an exception escapes serve_connection or the server writes something
// that is not an HTTP/1.x reply.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/server.h"
#include "tests/fuzz/loopback.h"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using asio::ip::tcp;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "http_server_fuzz: %s\n", what);
    __builtin_trap();
  }
}

bool has(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

asio::awaitable<void> handle(http::IncomingRequest& req, http::ResponseWriter& w) {
  const std::string_view path = req.url().path;
  if (has(path, "interim")) {
    http::Fields hints;
    hints.set("Link", "</a.css>; rel=preload");
    (void)co_await w.write_interim(103, hints);
  }
  std::uint64_t received = 0;
  if (has(path, "stream")) {
    for (;;) {
      auto piece = co_await req.body().read_some();
      if (!piece || piece->empty()) break;
      received += piece->size();
    }
  } else if (!has(path, "skip")) {
    auto body = co_await req.read_body(1 << 20);
    if (body) received = body->size();
  }
  if (has(path, "chunked")) {
    w.trailers().set("X-Received", std::to_string(received));
    w.header().set("Trailer", "X-Received");
    (void)co_await w.write("piece");
    (void)co_await w.flush();
  }
  (void)co_await w.write(std::string(req.method()) + " " + std::to_string(received));
}

const auto handler = std::make_shared<const http::Handler>(handle);

asio::awaitable<void> send(tcp::socket& client, std::string_view input) {
  boost::system::error_code ec;
  co_await asio::async_write(client, asio::buffer(input),
                             asio::redirect_error(asio::use_awaitable, ec));
  client.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> receive(tcp::socket& client, std::string& reply) {
  char buffer[16 * 1024];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await client.async_read_some(asio::buffer(buffer),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    reply.append(buffer, n);
    if (ec) co_return;
  }
}

void no_exception(std::exception_ptr failure) { check(!failure, "serve_connection threw"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Loopback& loop = fuzz::loopback();
  loop.ioc.restart();
  auto [client, server] = fuzz::connected_pair(loop);

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string reply;
  asio::co_spawn(loop.ioc, http::serve_connection(std::move(server), handler), no_exception);
  asio::co_spawn(loop.ioc, send(client, input), asio::detached);
  asio::co_spawn(loop.ioc, receive(client, reply), asio::detached);
  loop.ioc.run();

  check(reply.empty() || reply.starts_with("HTTP/1.1 ") || reply.starts_with("HTTP/1.0 "),
        "a reply that is not HTTP/1.x");
  return 0;
}

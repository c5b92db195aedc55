// Feeds arbitrary bytes, as what an upstream sends back, to the transport's reading of a
// reply (round_trip, then the whole body) over a real loopback connection: a fake upstream
// reads the request head, writes the input and half-closes. The first byte picks the
// request: bit 0 makes it a HEAD, bit 1 asks for gzip itself (so the body is not
// decompressed). Traps when a reply that keeps its Content-Length gives a body of another
// length, when a reply that may have no body has one, or when a status is out of range.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "platform/http/transport.h"
#include "tests/fuzz/loopback.h"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using asio::ip::tcp;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "http_transport_fuzz: %s\n", what);
    __builtin_trap();
  }
}

asio::awaitable<void> upstream(tcp::acceptor& acceptor, std::string_view reply) {
  boost::system::error_code ec;
  tcp::socket socket =
      co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  asio::streambuf request;
  co_await asio::async_read_until(socket, request, "\r\n\r\n",
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await asio::async_write(socket, asio::buffer(reply),
                             asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char sink[4096];
  while (!ec) {
    co_await socket.async_read_some(asio::buffer(sink),
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::optional<std::uint64_t> content_length(const http::Fields& header) {
  auto it = header.find(boost::beast::http::field::content_length);
  if (it == header.end()) return std::nullopt;
  std::string_view value = it->value();
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

asio::awaitable<void> client(std::uint8_t options, unsigned short port) {
  http::Context ctx;
  http::OutgoingRequest req(ctx);
  const bool head = (options & 1) != 0;
  if (head) req.method = "HEAD";
  if (options & 2) req.header.set("Accept-Encoding", "gzip");
  req.url = *platform::url::parse("http://127.0.0.1:" + std::to_string(port) + "/path?q=1");

  unsigned interim = 0;
  http::InterimHandler on_interim = [&](unsigned status, const http::Fields&) {
    check(status >= 100 && status <= 199 && status != 101, "an interim reply that is not 1xx");
    ++interim;
    return []() -> asio::awaitable<void> { co_return; }();
  };
  http::Transport transport;
  auto res = co_await http::round_trip(transport, req, on_interim);
  if (!res) co_return;
  // Three digits, as Beast reads them; like Go's, the transport takes 000 to 099 as final.
  check(res->status <= 999, "a status out of range");
  const auto declared = content_length(res->header);
  auto body = co_await res->read_body();
  if (!body) co_return;
  // As for Go: 1xx (but 101), 204 and 304 have no body; a status under 100 may have one.
  const bool bodyless = head || res->status == 204 || res->status == 304 ||
                        (res->status >= 100 && res->status < 200 && res->status != 101);
  if (declared && !bodyless && res->status != 101) {
    check(body->size() == *declared, "a body of another length");
  }
  if (bodyless) check(body->empty(), "a body where none may be");
  (void)res->trailers();
}

void no_exception(std::exception_ptr failure) { check(!failure, "round_trip threw"); }

// The exchange is over: an upstream still waiting for a connection has none to come.
void exchange_over(std::exception_ptr failure) {
  no_exception(failure);
  fuzz::loopback().acceptor.cancel();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz::Loopback& loop = fuzz::loopback();
  loop.ioc.restart();
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  asio::co_spawn(loop.ioc, upstream(loop.acceptor, reply), no_exception);
  asio::co_spawn(loop.ioc, client(data[0], loop.port()), exchange_over);
  loop.ioc.run();
  return 0;
}

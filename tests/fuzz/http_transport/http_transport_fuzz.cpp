// Feeds arbitrary bytes, as what an upstream sends back, to the transport's reading of a
// reply (round_trip, then the whole body) over a real loopback connection: a fake upstream
// reads each request head and writes its reply, half-closing after the last. The first byte
// picks the request: bit 0 makes it a HEAD, bit 1 asks for gzip itself (so the body is not
// decompressed), bit 2 keeps connections alive and sends two requests one after the other,
// the input then holding two replies split at "|next|" (a connection kept in the pool with
// bytes of the first reply still unread would give them as the second's). Traps when a
// reply that keeps its Content-Length gives a body of another length, when a reply that
// may have no body has one, when a body that failed to read reads as whole the second
// time, or when a status is out of range. A hang is libFuzzer's time-out.
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

void no_exception(std::exception_ptr failure) { check(!failure, "an exception escaped"); }

// The fake upstream: the replies still to send, and its connections, which the run closes
// once the client is done or waits on the upstream.
struct Upstream {
  std::vector<std::string_view> replies;
  std::size_t sent = 0;
  std::vector<std::shared_ptr<tcp::socket>> sockets;

  void half_close() {
    for (auto& socket : sockets) {
      boost::system::error_code ec;
      socket->shutdown(tcp::socket::shutdown_send, ec);
    }
  }
  void close() {
    for (auto& socket : sockets) {
      boost::system::error_code ec;
      socket->close(ec);
    }
  }
};

asio::awaitable<void> serve(Upstream& upstream, std::shared_ptr<tcp::socket> socket) {
  boost::system::error_code ec;
  std::string request;
  while (upstream.sent < upstream.replies.size()) {
    std::size_t n =
        co_await asio::async_read_until(*socket, asio::dynamic_buffer(request), "\r\n\r\n",
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    request.erase(0, n);
    std::string_view reply = upstream.replies[upstream.sent++];
    co_await asio::async_write(*socket, asio::buffer(reply),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  socket->shutdown(tcp::socket::shutdown_send, ec);
  char sink[4096];
  while (!ec) {
    co_await socket->async_read_some(asio::buffer(sink),
                                     asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, Upstream& upstream) {
  for (;;) {
    boost::system::error_code ec;
    auto socket = std::make_shared<tcp::socket>(acceptor.get_executor());
    co_await acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    upstream.sockets.push_back(socket);
    asio::co_spawn(acceptor.get_executor(), serve(upstream, socket), no_exception);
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

asio::awaitable<void> exchange(const http::Transport& transport, std::uint8_t options,
                               unsigned short port) {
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
  auto res = co_await http::round_trip(transport, req, on_interim);
  if (!res) co_return;
  // Three digits, as Beast reads them; like Go's, the transport takes 000 to 099 as final.
  check(res->status <= 999, "a status out of range");
  const auto declared = content_length(res->header);
  auto body = co_await res->read_body();
  if (!body) {
    // A second reader (a hook after another) must get the failure too, not wait for bytes.
    auto again = co_await res->read_body();
    check(!again, "a failed body that reads as whole");
    co_return;
  }
  // As for Go: 1xx (but 101), 204 and 304 have no body; a status under 100 may have one.
  const bool bodyless = head || res->status == 204 || res->status == 304 ||
                        (res->status >= 100 && res->status < 200 && res->status != 101);
  if (declared && !bodyless && res->status != 101) {
    check(body->size() == *declared, "a body of another length");
  }
  if (bodyless) check(body->empty(), "a body where none may be");
  (void)res->trailers();
}

asio::awaitable<void> client(std::uint8_t options, unsigned short port) {
  http::Transport transport;
  transport.pool.keep_alive = (options & 4) != 0;
  co_await exchange(transport, options, port);
  if (transport.pool.keep_alive) co_await exchange(transport, options, port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz::Loopback& loop = fuzz::loopback();
  loop.ioc.restart();
  const std::uint8_t options = data[0];
  const std::string_view replies(reinterpret_cast<const char*>(data) + 1, size - 1);
  Upstream upstream;
  const std::size_t split = replies.find("|next|");
  if ((options & 4) && split != std::string_view::npos) {
    upstream.replies = {replies.substr(0, split), replies.substr(split + 6)};
  } else {
    upstream.replies = {replies};
  }

  bool done = false;
  asio::co_spawn(loop.ioc, accept(loop.acceptor, upstream), no_exception);
  asio::co_spawn(loop.ioc, client(options, loop.port()), [&](std::exception_ptr failure) {
    no_exception(failure);
    done = true;
    loop.acceptor.cancel();
    upstream.close();
  });
  // Everything runs on this thread over loopback, so when nothing is ready to run, each
  // side waits on the other: a reply read until the upstream closes, while the upstream
  // waits for a request that will not come. The upstream then half-closes, as a real one
  // would in the end; past that, running blocks, and a hang is libFuzzer's time-out.
  bool gave_up = false;
  while (!done && !loop.ioc.stopped()) {
    if (loop.ioc.poll() > 0) continue;
    if (!gave_up) {
      upstream.half_close();
      gave_up = true;
    } else {
      loop.ioc.run_one();
    }
  }
  loop.ioc.run();
  return 0;
}

// A loopback upstream for load comparisons: answers every request with a small fixed JSON
// body over keep-alive connections, and a path containing "/stream" with a body of the
// size given by "?bytes=N", generated while it is sent so that the upstream holds no
// more of it than one piece.
//
// Usage: gateway_load_upstream PORT [THREADS]   (PORT 0 picks a free port)
//        gateway_load_upstream --free-ports N   (prints N currently free loopback ports)
// Prints "listening PORT" once it accepts connections; runs until it is killed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view json_body =
    R"({"device_id":"bench-1","requests":1234567,"bytes":987654321,"attacks":42,"status":"ok"})";
constexpr std::size_t piece_size = 64 * 1024;

// Only `text` is lowered, so `prefix` must be given in lower case or it can never match.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// `target` is a view into the connection's read buffer in `serve`, so it may be used only until
// the bytes left over there are moved to the front.
struct Request {
  std::string_view target;
  bool keep_alive = true;
};

// Just enough of HTTP/1.x for GET requests from the proxies under test.
Request parse_head(std::string_view head) {
  Request r;
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives "/a". With fewer than two spaces
  // the target stays empty, and `serve` answers with the small JSON.
  if (sp1 != std::string_view::npos && sp2 > sp1) r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  bool http10 = line.ends_with("HTTP/1.0");
  // HTTP/1.1 connections persist unless the client sends "close"; HTTP/1.0 ones end unless it
  // sends "keep-alive", for which the prefix "keep" is enough.
  r.keep_alive = !http10;
  for (std::size_t pos = line_end + 2; pos < head.size();) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view field = head.substr(pos, end - pos);
    if (iequals_prefix(field, "connection:")) {
      std::string_view value = field.substr(11);
      if (iequals_prefix(value.substr(value.find_first_not_of(' ')), "close")) {
        r.keep_alive = false;
      } else if (http10 && iequals_prefix(value.substr(value.find_first_not_of(' ')), "keep")) {
        r.keep_alive = true;
      }
    }
    pos = end + 2;
  }
  return r;
}

// Without "bytes=" the size is 1 MiB. Parsing stops at the first non-digit, so "bytes=500&x=1"
// gives 500; a value with no digits or too large for 64 bits leaves 0.
std::uint64_t stream_size(std::string_view target) {
  std::size_t at = target.find("bytes=");
  if (at == std::string_view::npos) return 1 << 20;
  std::uint64_t n = 0;
  std::string_view digits = target.substr(at + 6);
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

asio::awaitable<void> serve(tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // One read-only block shared by all connections and threads; every streamed body is sent from
  // it.
  static const std::string piece(piece_size, 'x');
  char buffer[8192];
  std::size_t filled = 0;
  for (;;) {
    std::size_t head_end;
    // The buffer is searched before it is read into, because the previous round may have left a
    // whole pipelined request there; reading first could wait for bytes the client has no reason
    // to send.
    for (;;) {
      head_end = std::string_view(buffer, filled).find("\r\n\r\n");
      if (head_end != std::string_view::npos) break;
      if (filled == sizeof buffer) co_return;  // head too large for this tool
      filled +=
          co_await socket.async_read_some(asio::buffer(buffer + filled, sizeof buffer - filled),
                                          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    // The two extra bytes keep the line break that ends the last line, so `parse_head` finds one
    // even when the request has no header fields.
    Request req = parse_head(std::string_view(buffer, head_end + 2));
    bool streaming = req.target.find("/stream") != std::string_view::npos;
    std::uint64_t length = streaming ? stream_size(req.target) : json_body.size();
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
    head += std::to_string(length);
    head += req.keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
    std::size_t consumed = head_end + 4;
    // This must follow the last use of `req.target`, whose bytes it overwrites. With 150 bytes
    // filled and a head of 100 including the blank line, the 50 left move to the front and start
    // the next request.
    std::copy(buffer + consumed, buffer + filled, buffer);
    filled -= consumed;
    if (!streaming) {
      head += json_body;
      co_await asio::async_write(socket, asio::buffer(head),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    } else {
      co_await asio::async_write(socket, asio::buffer(head),
                                 asio::redirect_error(asio::use_awaitable, ec));
      // A length of 150000 goes out as 65536, 65536 and 18928 bytes; a length of 0 sends the head
      // alone. A failed write ends the loop.
      for (std::uint64_t left = length; left > 0 && !ec;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece_size));
        co_await asio::async_write(socket, asio::buffer(piece.data(), n),
                                   asio::redirect_error(asio::use_awaitable, ec));
        left -= n;
      }
      if (ec) co_return;
    }
    if (!req.keep_alive) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

// The acceptor is held by reference and must outlive this coroutine; `main` keeps it until
// `io.run()` returns.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;  // out of descriptors and the like: the load generator will see it
    auto ex = socket.get_executor();
    // Detached, so accepting goes on while connections are served. Each `serve` awaits one
    // operation at a time, so its buffer needs no lock even when several threads run the context.
    asio::co_spawn(ex, serve(std::move(socket)), asio::detached);
  }
}

int free_ports(int n) {
  asio::io_context io;
  // Keeping every acceptor open until the return makes the system pick a different port each time;
  // the return then releases them for the caller.
  std::vector<tcp::acceptor> held;
  for (int i = 0; i < n; ++i) {
    held.emplace_back(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("%u\n", held.back().local_endpoint().port());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--free-ports")
    return free_ports(std::atoi(argv[2]));
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [THREADS] | --free-ports N\n", argv[0]);
    return 2;
  }
  unsigned port = static_cast<unsigned>(std::atoi(argv[1]));
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1;
  asio::io_context io(static_cast<int>(threads));
  tcp::acceptor acceptor(
      io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  // The constructor is already listening with the default backlog; this asks for a longer queue,
  // for bursts of connections.
  acceptor.listen(4096);
  std::printf("listening %u\n", acceptor.local_endpoint().port());
  // Output to a pipe is buffered and the program does not exit by itself, so a waiting script
  // would not see the line without this.
  std::fflush(stdout);
  asio::co_spawn(io, accept_loop(acceptor), asio::detached);
  std::vector<std::thread> extra;
  // The main thread counts as one: THREADS of 4 starts three here, and the fourth is the
  // `io.run()` below.
  for (unsigned i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
}

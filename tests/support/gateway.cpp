/*
 * A blocking HTTP client for loopback ports, and the start-up of the gateway as a child process.
 * One-off requests and kept-open connections share exchange(), which writes a request and parses
 * its reply; they differ in who owns the socket and the read buffer. raw_exchange() goes past the
 * HTTP layer and moves plain bytes. The Gateway constructor picks a port, builds the environment,
 * starts the process and returns only once a connection to that port succeeds.
 */
#include "tests/support/gateway.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>
#include <thread>

#include "tests/support/ports.h"

namespace testing_support {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// Splits the time into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs. Zero would
// mean no time-out at all.
void set_receive_timeout(tcp::socket& socket, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Throws when the connection is refused, which the Gateway constructor relies on while it waits.
// `ioc` must outlive the socket returned.
tcp::socket connect(asio::io_context& ioc, int port) {
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  return socket;
}

}  // namespace

// Gives "" for a missing header as well as an empty one; has_header() tells them apart.
std::string HttpResponse::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::string(it->value());
}

bool HttpResponse::has_header(const std::string& name) const {
  return headers.find(name) != headers.end();
}

namespace {

// Writes one request and reads its reply; `buffer` keeps what was read past it.
HttpResponse exchange(tcp::socket& socket, boost::beast::flat_buffer& buffer, int port,
                      const std::string& method, const std::string& target, const Headers& headers,
                      const std::string& body) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  // insert() keeps duplicates, so a test can send a header twice; a Host given here goes out
  // beside the one set above.
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = body;
  // Sets the Content-Length. An empty POST or PUT says 0, while other methods with no body send no
  // length.
  if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
  bhttp::write(socket, req);

  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(1ull << 32);
  // A HEAD reply may state a length but has no body; without this the parser would wait for bytes
  // that never come.
  if (method == "HEAD") parser.skip(true);
  boost::system::error_code ec;
  bhttp::read(socket, buffer, parser, ec);
  if (ec) throw std::runtime_error("http_request " + method + " " + target + ": " + ec.message());
  auto res = parser.release();
  return HttpResponse{res.result_int(), res.base(), res.body()};
}

}  // namespace

HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const Headers& headers, const std::string& body) {
  asio::io_context ioc;
  tcp::socket socket = connect(ioc, port);
  set_receive_timeout(socket, std::chrono::seconds(30));
  boost::beast::flat_buffer buffer;
  return exchange(socket, buffer, port, method, target, headers, body);
}

// Uses the connect overload that reports an error instead of throwing; the probe socket closes on
// return.
bool accepts_connections(int port) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)),
                 ec);
  return !ec;
}

struct HttpConnection::Impl {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  // Kept between requests, since a read may take in bytes beyond the reply being parsed.
  boost::beast::flat_buffer buffer;
};

HttpConnection::HttpConnection(int port) : impl_(std::make_unique<Impl>()), port_(port) {
  impl_->socket = connect(impl_->ioc, port);
  set_receive_timeout(impl_->socket, std::chrono::seconds(30));
}

// Defined here because unique_ptr needs the complete Impl to delete it.
HttpConnection::~HttpConnection() = default;

HttpResponse HttpConnection::request(const std::string& method, const std::string& target,
                                     const Headers& headers, const std::string& body) {
  return exchange(impl_->socket, impl_->buffer, port_, method, target, headers, body);
}

bool HttpConnection::closed_by_server(std::chrono::milliseconds timeout) {
  // Leftover bytes mean the server has already sent something more, so the answer is no without a
  // read.
  if (impl_->buffer.size() > 0) return false;
  // This replaces the 30 seconds set by the constructor and stays in force for later requests on
  // the connection.
  set_receive_timeout(impl_->socket, timeout);
  char byte;
  boost::system::error_code ec;
  // A byte that arrives is consumed and makes the answer false; it does not go into `buffer`, so
  // the connection should not be used for requests afterwards.
  std::size_t n = impl_->socket.read_some(asio::buffer(&byte, 1), ec);
  return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds quiet) {
  asio::io_context ioc;
  tcp::socket socket = connect(ioc, port);
  set_receive_timeout(socket, quiet);
  asio::write(socket, asio::buffer(bytes));
  std::string out;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    size_t n = socket.read_some(asio::buffer(buf), ec);
    // Appended before the error check; a close by the server shows up as an error too, and ends
    // the loop.
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

Gateway::Gateway(const std::string& redis_address, const std::string& upstream_url, Env extra) {
  // Must come first: listen_address() and the "{port}" replacement both read `port_`.
  port_ = free_port();
  // A nullopt removes the variable, so settings in the environment of the test run do not reach
  // the gateway.
  Env env = {{"REDIS_HOST", redis_address},          {"REDIS_SSL", std::nullopt},
             {"REDIS_DATABASE", std::nullopt},       {"REDIS_USER", std::nullopt},
             {"REDIS_PASSWORD", std::nullopt},       {"VANTORIX_URL", upstream_url},
             {"VANTORIX_URL_CA", std::nullopt},      {"VANTORIX_URL_KEY", std::nullopt},
             {"VANTORIX_URL_CERT", std::nullopt},    {"ZENFA_LISTEN", listen_address()},
             {"ZENFA_HEADER_TIMEOUT", std::nullopt}, {"ZENFA_IDLE_TIMEOUT", std::nullopt},
             {"ZENFA_LOG_FORMAT", std::nullopt},     {"ZENFA_DRAIN_TIMEOUT", std::nullopt}};
  for (auto& [k, v] : extra) {
    if (v) {
      // With port 40123, ":{port}" becomes ":40123"; 6 is the length of "{port}". The loop ends
      // because the digits put in never form the placeholder again.
      for (size_t at; (at = v->find("{port}")) != std::string::npos;) {
        v->replace(at, 6, std::to_string(port_));
      }
    }
    // Assigned after the defaults, so `extra` wins, and a nullopt in it unsets a default.
    env[k] = v;
  }
  process_ = std::make_unique<Process>(gateway_binary(), std::vector<std::string>{}, env);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before each attempt, so a gateway that exits early is reported at once with its
    // output, not after 20 seconds. The throw is outside the try, so the catch below does not
    // swallow it.
    if (!process_->running()) {
      throw std::runtime_error("gateway exited at start: " + process_->output());
    }
    try {
      asio::io_context ioc;
      // Only a probe: the connection is dropped at once, and the gateway sees it come and go
      // without a request.
      connect(ioc, port_);
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // `process_` is already built, so it is destroyed as the exception leaves, which kills the
  // child.
  throw std::runtime_error("gateway did not start listening: " + process_->output());
}

bool Gateway::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) {
  return process_->wait_for_output(text, timeout);
}

}  // namespace testing_support

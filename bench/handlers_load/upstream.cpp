// A loopback upstream for bench/handlers_load.sh, answering over keep-alive connections:
//   GET  /v1.0/website          a list of WEBSITES websites (site-0.example, ...)
//   PUT  /v1.0/website/{domain} that website as the upstream would hold it after an edit
//   anything else               a small JSON object
//
// Usage: handlers_load_upstream PORT [WEBSITES]   (PORT 0 picks a free port)
//        handlers_load_upstream --free-ports N    (prints N currently free loopback ports)
// Prints "listening PORT" once it accepts connections; runs until it is killed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string website(const std::string& domain, int i) {
  return R"({"domain":")" + domain + R"(","subdomain":["www.)" + domain +
         R"("],"user_id":"u1","ip":["10.1.)" + std::to_string(i / 250) + "." +
         std::to_string(i % 250 + 1) +
         R"(:443"],"tag":["bench"],"status":"online","settings":{"rulesets":{"r1":true},)"
         R"("rules":{"a":"b"},"loadbalancer":{"force_https":false}}})";
}

std::string website_list(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += website("site-" + std::to_string(i) + ".example", i);
  }
  return out + "]";
}

struct Replies {
  std::string list;
  std::string small = R"({"requests":1234567,"bytes":987654321,"status":"ok"})";
};

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const Replies> replies) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    // No cap on the request body: bench/heavy_load.sh sends payloads of 10 MiB.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    error_code ec;
    co_await bhttp::async_read(socket, buffer, parser,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    bhttp::request<bhttp::string_body> req = parser.release();
    // The body is written from where it is: a copy of a long list for every reply would hold
    // this one thread, and every other client of it, for as long.
    std::string made;
    std::string_view body = replies->small;
    std::string_view target = req.target();
    constexpr std::string_view one = "/v1.0/website/";
    if (req.method() == bhttp::verb::get && target == "/v1.0/website") {
      body = replies->list;
    } else if (req.method() == bhttp::verb::put && target.starts_with(one)) {
      made = website(std::string(target.substr(one.size())), 7);
      body = made;
    }
    bhttp::response<bhttp::span_body<const char>> res{bhttp::status::ok, req.version()};
    res.set(bhttp::field::content_type, "application/json");
    res.body() = {body.data(), body.size()};
    res.keep_alive(req.keep_alive());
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
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), replies), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  asio::io_context io(1);
  if (argc == 3 && std::string(argv[1]) == "--free-ports") {
    std::vector<tcp::acceptor> held;  // held open together, so the ports differ
    for (int i = 0; i < std::atoi(argv[2]); ++i) {
      held.emplace_back(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      std::printf("%u\n", held.back().local_endpoint().port());
    }
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [WEBSITES] | --free-ports N\n", argv[0]);
    return 2;
  }
  auto replies = std::make_shared<Replies>();
  replies->list = website_list(argc > 2 ? std::atoi(argv[2]) : 1000);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<unsigned short>(std::atoi(argv[1]))));
  std::printf("listening %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, accept(std::move(acceptor), replies), asio::detached);
  io.run();
}

// What the handler tests share: the gateway between a real redis-server and a fake upstream,
// store helpers (command counts, stored records, the website queue) and a subscriber that
// receives what the gateway publishes.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_upstream.h"
#include "tests/support/gateway.h"
#include "tests/support/redis_server.h"

namespace handler_tests {

using testing_support::CannedResponse;
using testing_support::FakeUpstream;
using testing_support::Gateway;
using testing_support::Headers;
using testing_support::HttpResponse;
using testing_support::RedisServer;

inline const std::string kKey = "k3y-0f-the-t3st";
inline const std::string kForm = "application/x-www-form-urlencoded";
inline const std::string kJson = "application/json";

// Receives the messages of one channel on a connection of its own. Reads give up after a
// few seconds, so a missing message fails the test instead of hanging it.
class Subscriber {
 public:
  Subscriber(int port, const std::string& channel) : socket_(io_) {
    namespace asio = boost::asio;
    socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    timeval tv{5, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string cmd =
        "*2\r\n$9\r\nSUBSCRIBE\r\n$" + std::to_string(channel.size()) + "\r\n" + channel + "\r\n";
    asio::write(socket_, asio::buffer(cmd));
    read_reply();  // the subscription's confirmation
  }
  // The next message's text, or nullopt when none came.
  std::optional<std::string> next() {
    auto reply = read_reply();
    if (reply.size() != 3 || reply[0] != "message") return std::nullopt;
    return reply[2];
  }

 private:
  // One array of bulk strings and integers, as texts; empty on a read failure.
  std::vector<std::string> read_reply() {
    std::vector<std::string> items;
    std::string line;
    if (!read_line(line) || line.empty() || line[0] != '*') return {};
    int n = std::stoi(line.substr(1));
    for (int i = 0; i < n; ++i) {
      if (!read_line(line) || line.empty()) return {};
      if (line[0] == ':') {
        items.push_back(line.substr(1));
        continue;
      }
      std::size_t size = std::stoul(line.substr(1));
      std::string data;
      if (!read_exact(size + 2, data)) return {};
      items.push_back(data.substr(0, size));
    }
    return items;
  }
  bool read_line(std::string& line) {
    boost::system::error_code ec;
    std::size_t n = boost::asio::read_until(socket_, buffer_, "\r\n", ec);
    if (ec) return false;
    line.assign(boost::asio::buffers_begin(buffer_.data()),
                boost::asio::buffers_begin(buffer_.data()) + n - 2);
    buffer_.consume(n);
    return true;
  }
  bool read_exact(std::size_t n, std::string& out) {
    boost::system::error_code ec;
    if (buffer_.size() < n) {
      boost::asio::read(socket_, buffer_, boost::asio::transfer_exactly(n - buffer_.size()), ec);
      if (ec) return false;
    }
    out.assign(boost::asio::buffers_begin(buffer_.data()),
               boost::asio::buffers_begin(buffer_.data()) + n);
    buffer_.consume(n);
    return true;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::streambuf buffer_;
};

class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture() : gateway_(redis_.address(), upstream_.base_url()) {
    redis_.run({"HSET", "settings", "api-key", kKey});
  }

  HttpResponse send(const std::string& method, const std::string& target,
                    const std::string& content_type, const std::string& body) {
    Headers headers = {{"Authorization", "Bearer " + kKey}};
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    return gateway_.request(method, target, headers, body);
  }
  // Calls of a store command since the store started.
  int64_t commands(const std::string& name) {
    std::string info = redis_.run({"INFO", "commandstats"});
    std::string tag = "cmdstat_" + name + ":calls=";
    size_t at = info.find(tag);
    return at == std::string::npos ? 0 : std::stoll(info.substr(at + tag.size()));
  }
  // The stored record of domain, or "(nil)".
  std::string stored(const std::string& domain) {
    return redis_.run({"GET", "ic:domain:" + domain});
  }
  // The website queue from its head.
  std::vector<std::string> queue() {
    auto reply = redis_.command({"LRANGE", "website_queue", "0", "-1"});
    std::vector<std::string> items;
    for (const auto& e : reply.elements) items.push_back(e.str);
    return items;
  }
  static std::string json_error(unsigned code, const std::string& message) {
    return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}\n";
  }

  RedisServer redis_;
  FakeUpstream upstream_;
  Gateway gateway_;
};

// The options that a website without stored settings gets (the default load-balancer
// settings as the store writes them).
inline const std::string kDefaultOptions =
    R"({"cache_dynamic_pages":"0","cache_static_files":"1","certs_issuer":"0",)"
    R"("ddos_protection":"0","ddos_protection_advanced":"0","early_hints":"0",)"
    R"("enable_http3":"0","force_https":"1","force_subdomains_redirect":"1",)"
    R"("upstreams_use_https":"0","vantorix_protection":"1","webhook":""})";

}  // namespace handler_tests

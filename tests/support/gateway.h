// The built gateway as a child process wired to a test's redis-server and fake upstream,
// and a small blocking HTTP client (with a receive time-out, so no test can hang).
#pragma once

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testing_support {

struct HttpResponse {
  unsigned status = 0;
  boost::beast::http::fields headers;
  std::string body;
  std::string header(const std::string& name) const;  // first value or ""
  bool has_header(const std::string& name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a new connection to 127.0.0.1:port.
HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const Headers& headers = {}, const std::string& body = "");

// Whether 127.0.0.1:port accepts a connection now.
bool accepts_connections(int port);

// One connection to 127.0.0.1:port kept open across requests, to see what the server does
// with a connection between requests. Reads give up after 30 seconds.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // One request and its reply on this connection; throws when there is none.
  HttpResponse request(const std::string& method, const std::string& target,
                       const Headers& headers = {}, const std::string& body = "");
  // Whether the server closes the connection (end of stream or reset) within `timeout`
  // without sending anything.
  bool closed_by_server(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_;
};

// Sends raw bytes and returns everything the server writes until it closes the connection
// or stays silent for `quiet`.
std::string raw_exchange(int port, const std::string& bytes,
                         std::chrono::milliseconds quiet = std::chrono::milliseconds(2000));

class Gateway {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;
  // Starts the gateway with REDIS_HOST = `redis_address` and VANTORIX_URL = `upstream_url`
  // on a free port, and waits until it accepts connections. In `extra` values, "{port}"
  // stands for that port (e.g. ZENFA_LISTEN ":{port}").
  Gateway(const std::string& redis_address, const std::string& upstream_url, Env extra = {});

  int port() const { return port_; }
  std::string listen_address() const { return "127.0.0.1:" + std::to_string(port_); }
  Process& process() { return *process_; }
  std::string log() const { return process_->output(); }
  // Waits until the log holds `text` (a line is written after the reply is sent).
  bool wait_for_log(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

  HttpResponse request(const std::string& method, const std::string& target,
                       const Headers& headers = {}, const std::string& body = "") const {
    return http_request(port_, method, target, headers, body);
  }

 private:
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace testing_support

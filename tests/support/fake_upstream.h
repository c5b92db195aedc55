// A fake upstream management API in the test process: it records every request and
// answers with whatever the test says, over plain HTTP or TLS (optionally demanding a
// client certificate).
#pragma once

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/certs.h"

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string target;
  boost::beast::http::fields headers;
  std::string body;
  std::size_t connection = 0;                         // which connection it came on, counted from 1
  bool resumed = false;                               // that connection resumed a TLS session
  std::string header(const std::string& name) const;  // first value or ""
  std::vector<std::string> header_values(const std::string& name) const;
};

struct CannedResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;     // compress the body and say so
  bool chunked = false;  // send the body in chunks instead of with a Content-Length
  // When not empty, these exact bytes are the reply, written piece by piece with `pause`
  // before each piece after the first; the connection closes after the last.
  std::vector<std::string> raw;
  std::chrono::milliseconds pause{0};
  // Closes the connection after the reply without saying so, as an upstream that drops
  // its idle connections does.
  bool close_after = false;
  // Closes the connection without a reply, as when the upstream drops an idle connection
  // just as a request arrives on it.
  bool drop = false;
};

class FakeUpstream {
 public:
  struct Options {
    bool tls = false;
    PemPair server;                        // certificate for TLS
    std::optional<std::string> client_ca;  // when set, a client certificate is required
    bool tls12 = false;                    // no TLS version above 1.2
  };
  FakeUpstream();
  explicit FakeUpstream(Options options);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/" or "https://HOST:PORT/".
  std::string base_url(const std::string& host = "127.0.0.1") const;

  void respond(std::function<CannedResponse(const RecordedRequest&)> responder);
  void respond(CannedResponse fixed);

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Connections accepted, completed or not (a refused TLS handshake counts too).
  size_t connection_count() const;
  // Connections that have ended, closed by either side.
  size_t closed_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace testing_support

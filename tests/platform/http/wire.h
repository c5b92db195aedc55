// Blocking loopback sockets for tests: a raw client that sends exact bytes and parses what
// comes back, a scripted fake upstream (plain or TLS) and the server under test on its own
// threads. Every read gives up after a while, so a fault fails a test instead of hanging it.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/http/server_pool.h"

namespace http_test {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Reply = boost::beast::http::response<boost::beast::http::string_body>;

// One connected socket, optionally wrapped in TLS; reads time out after 30 seconds.
class Wire {
 public:
  Wire(int fd, SSL* ssl = nullptr);
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  bool send(std::string_view bytes);
  // Bytes read, 0 at EOF, -1 on an error or time-out.
  long recv_some(char* data, std::size_t size);
  // Reads one message head and body (a 1xx reply is a whole message). False when the
  // peer closed or sent something unparsable.
  bool read_reply(Reply& reply, bool head_request = false);
  bool read_request(Request& request);
  // Everything until the peer closes.
  std::string read_to_eof();
  // True when the peer has closed (EOF or reset) and sent nothing more.
  bool peer_closed();
  void shutdown_send();
  int fd() const { return fd_; }

 private:
  template <class Parser>
  bool read_message(Parser& parser);

  int fd_;
  SSL* ssl_;
  std::string pending_;  // read but not yet parsed
};

// A client connection to 127.0.0.1:port.
std::unique_ptr<Wire> connect_to(int port);

// The server under test, on a loopback port with two threads, each running a context of
// its own, as the gateway serves.
class TestServer {
 public:
  explicit TestServer(platform::http::Handler handler);
  ~TestServer();
  int port() const { return port_; }
  // Connections accepted and not yet closed by the server.
  std::size_t open_connections() const { return pool_.open_connections(); }

 private:
  platform::http::ServerPool pool_;
  int port_;
  std::thread thread_;
};

struct TlsServerConfig {
  std::string cert_pem;
  std::string key_pem;
  std::string client_ca_pem;  // when set, a client certificate signed by it is required
};

// An upstream that serves connections one after another on its own thread: it reads each
// request and lets the script answer on the wire.
class FakeUpstream {
 public:
  using Script = std::function<void(Wire& wire, const Request& request)>;
  explicit FakeUpstream(Script script, std::optional<TlsServerConfig> tls = std::nullopt);
  ~FakeUpstream();
  int port() const { return port_; }
  std::vector<Request> requests();
  // Connections whose TLS handshake failed.
  int failed_handshakes();

 private:
  void run();

  Script script_;
  SSL_CTX* ssl_ctx_ = nullptr;
  int listen_fd_;
  int port_;
  std::mutex mutex_;
  std::vector<Request> requests_;
  int failed_handshakes_ = 0;
  std::thread thread_;
};

}  // namespace http_test

/*
 * Drives HTTP over blocking loopback sockets, acting as client or as scripted upstream, so a test
 * controls the exact bytes on the connection. Reads append to a shared buffer, the Beast parser
 * takes one message off its front, and whatever follows stays there for the next read. The
 * upstream thread accepts a connection, does the TLS handshake if configured, records the request
 * under a mutex and then hands the connection to the script. Both servers take a port from the
 * kernel during construction, so a client can connect as soon as the constructor returns.
 */
#include "tests/platform/http/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>

namespace http_test {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

void set_receive_timeout(int fd) {
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// Takes ownership of both handles. The timeouts are set here, before any handshake, so a silent
// peer cannot block SSL_accept forever either.
Wire::Wire(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) { set_receive_timeout(fd); }

// SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and the explicit
// close is needed in both modes.
Wire::~Wire() {
  if (ssl_) SSL_free(ssl_);
  ::close(fd_);
}

bool Wire::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A plain send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
    // a closed peer into an error return instead of a SIGPIPE that would end the test process.
    long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                  : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long Wire::recv_some(char* data, std::size_t size) {
  // Bytes left behind by an earlier parse come first, otherwise the stream would be read out of
  // order.
  if (!pending_.empty()) {
    std::size_t n = std::min(size, pending_.size());
    std::memcpy(data, pending_.data(), n);
    pending_.erase(0, n);
    return static_cast<long>(n);
  }
  if (ssl_) {
    int n = SSL_read(ssl_, data, static_cast<int>(size));
    if (n > 0) return n;
    // Only the peer's close_notify counts as EOF; a time-out or a connection cut without it gives
    // -1.
    return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  return ::recv(fd_, data, size, 0);
}

template <class Parser>
bool Wire::read_message(Parser& parser) {
  // Eager parsing carries on into the body within one put; without it the parser stops after the
  // header.
  parser.eager(true);
  parser.header_limit(4 << 20);
  parser.body_limit(boost::none);
  char chunk[65536];
  for (;;) {
    if (!pending_.empty()) {
      beast::error_code ec;
      std::size_t used = parser.put(asio::buffer(pending_), ec);
      pending_.erase(0, used);
      if (parser.is_done()) return true;
      // need_more only means the message is still incomplete, so it leads to another read.
      if (ec && ec != beast::http::error::need_more) return false;
      // The parser moved forward and bytes remain, so they are tried again before blocking on the
      // socket.
      if (used > 0 && !pending_.empty()) continue;
    }
    long n = ssl_ ? recv_some(chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0) return false;
    if (n == 0) {
      if (!parser.got_some()) return false;
      beast::error_code ec;
      // A body without a length ends when the peer closes, so EOF can complete the message. If a
      // Content-Length was not reached, put_eof reports an error instead.
      parser.put_eof(ec);
      return !ec && parser.is_done();
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool Wire::read_reply(Reply& reply, bool head_request) {
  beast::http::response_parser<beast::http::string_body> parser;
  // A reply to HEAD may carry a Content-Length with no body after it; without skip the parser
  // would wait for bytes that never come.
  if (head_request) parser.skip(true);
  if (!read_message(parser)) return false;
  reply = parser.release();
  return true;
}

bool Wire::read_request(Request& request) {
  beast::http::request_parser<beast::http::string_body> parser;
  if (!read_message(parser)) return false;
  request = parser.release();
  return true;
}

std::string Wire::read_to_eof() {
  std::string out = std::move(pending_);
  // A moved-from string has an unspecified value, and recv_some would serve anything left in it a
  // second time.
  pending_.clear();
  char chunk[65536];
  for (;;) {
    long n = recv_some(chunk, sizeof chunk);
    // An error or time-out ends the loop just as EOF does, and the caller gets what had arrived by
    // then.
    if (n <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

bool Wire::peer_closed() {
  if (!pending_.empty()) return false;
  char byte;
  return recv_some(&byte, 1) == 0 || errno == ECONNRESET;
}

void Wire::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

std::unique_ptr<Wire> connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  int one = 1;
  // Turns off Nagle's algorithm, so small pieces sent separately are not held back to be merged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<Wire>(fd);
}

TestServer::TestServer(platform::http::Handler handler) : pool_(2) {
  asio::ip::tcp::acceptor acceptor(pool_.context(0),
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Must be read before the acceptor is moved into the thread.
  port_ = acceptor.local_endpoint().port();
  thread_ =
      std::thread([this, acceptor = std::move(acceptor), handler = std::move(handler)]() mutable {
        pool_.serve(std::move(acceptor), std::move(handler));
      });
}

TestServer::~TestServer() {
  // The thread stays inside serve, so join before stop would wait on a server nobody had told to
  // end.
  pool_.stop();
  thread_.join();
}

namespace {

SSL_CTX* make_server_context(const TlsServerConfig& config) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(config.cert_pem.data(), static_cast<int>(config.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(config.key_pem.data(), static_cast<int>(config.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to the certificate and key, so these are released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!config.client_ca_pem.empty()) {
    BIO* ca_bio =
        BIO_new_mem_buf(config.client_ca_pem.data(), static_cast<int>(config.client_ca_pem.size()));
    X509* ca = PEM_read_bio_X509(ca_bio, nullptr, nullptr, nullptr);
    BIO_free(ca_bio);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    X509_free(ca);
    // With SSL_VERIFY_PEER alone, a client that presents no certificate would still be let in.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

}  // namespace

FakeUpstream::FakeUpstream(Script script, std::optional<TlsServerConfig> tls)
    : script_(std::move(script)) {
  if (tls) ssl_ctx_ = make_server_context(*tls);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  // Binding to port 0 made the kernel pick a free port; getsockname tells which.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because run uses the listening socket and the TLS context at once.
  thread_ = std::thread([this] { run(); });
}

FakeUpstream::~FakeUpstream() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The shutdown makes the blocked accept fail, which ends run. The descriptor and the context are
  // released only after the join, since the thread uses both until then.
  thread_.join();
  ::close(listen_fd_);
  if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
}

void FakeUpstream::run() {
  for (;;) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = nullptr;
    if (ssl_ctx_) {
      ssl = SSL_new(ssl_ctx_);
      SSL_set_fd(ssl, fd);
    }
    // Owns the descriptor and the TLS session from here on, so each continue below also closes the
    // connection.
    Wire wire(fd, ssl);
    if (ssl && SSL_accept(ssl) != 1) {
      // OpenSSL's error queue belongs to the thread, and a leftover entry could make SSL_get_error
      // misjudge a later connection.
      ERR_clear_error();
      std::lock_guard lock(mutex_);
      ++failed_handshakes_;
      continue;
    }
    Request request;
    if (!wire.read_request(request)) continue;
    {
      // Recorded before the script answers, so a test that has its reply also finds the request.
      // The lock is dropped before the script runs, so requests() does not wait for it.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    script_(wire, request);
    // Sends close_notify, which lets the client tell a proper end from a cut connection.
    if (ssl) SSL_shutdown(ssl);
  }
}

std::vector<Request> FakeUpstream::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

int FakeUpstream::failed_handshakes() {
  std::lock_guard lock(mutex_);
  return failed_handshakes_;
}

}  // namespace http_test

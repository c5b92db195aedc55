/*
 * Runs an HTTP/1.1 server on a loopback port, with one background thread driving every connection
 * as a coroutine. The accept loop spawns a session per connection; the session does the TLS
 * handshake if there is one, then reads a request, records it, asks the responder for a reply and
 * writes it, until one side ends the connection. The TLS settings and the listening socket are
 * ready before the thread starts. After that, the test's thread and the server's share the
 * recorded requests, the counters and the responder, under one mutex.
 */
#include "tests/support/fake_upstream.h"

#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <thread>

namespace testing_support {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// The name is matched without regard to case. An empty result means a missing header or an empty
// one; header_values() tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::string(it->value());
}

std::vector<std::string> RecordedRequest::header_values(const std::string& name) const {
  std::vector<std::string> out;
  for (auto [it, end] = headers.equal_range(name); it != end; ++it) {
    out.emplace_back(it->value());
  }
  return out;
}

namespace {

std::string gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // compressBound reckons with zlib's smaller wrapper; the 64 spare bytes leave room for gzip's,
  // so a single deflate call with Z_FINISH can complete.
  std::string out(compressBound(data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

struct FakeUpstream::Impl {
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // Empty for plain HTTP; session() chooses its path by this.
  std::optional<asio::ssl::context> ssl;
  std::thread thread;
  // Guards `requests`, `connections`, `closed` and `responder`.
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
  size_t connections = 0;
  size_t closed = 0;
  std::function<CannedResponse(const RecordedRequest&)> responder = [](const RecordedRequest&) {
    return CannedResponse{200, {{"Content-Type", "application/json"}}, "{}"};
  };

  template <class Stream>
  asio::awaitable<void> write_raw(Stream& stream, const CannedResponse& canned) {
    asio::steady_timer timer(ioc);
    for (std::size_t i = 0; i < canned.raw.size(); ++i) {
      // Three pieces with a pause of 50 ms go out as piece, 50 ms, piece, 50 ms, piece.
      if (i > 0 && canned.pause.count() > 0) {
        timer.expires_after(canned.pause);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(canned.raw[i]),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  // Serves the requests of one connection; false when the connection is to be cut off
  // rather than closed in good order.
  template <class Stream>
  asio::awaitable<bool> exchange(Stream& stream, std::size_t connection, bool resumed) {
    // Lives across the loop because a read may take in the start of the next request, which the
    // next round must find here.
    boost::beast::flat_buffer buffer;
    for (;;) {
      // A parser serves one message only, so each round makes its own.
      bhttp::request_parser<bhttp::string_body> parser;
      // The limits become 4 GiB for the body and 4 MiB for the header, above Beast's defaults, so
      // that large test requests get through.
      parser.body_limit(1ull << 32);
      parser.header_limit(1u << 22);
      auto [ec, n] =
          co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      // A client that closes between requests also ends up here, as end of stream.
      if (ec) co_return true;
      auto req = parser.release();
      RecordedRequest rec{std::string(req.method_string()),
                          std::string(req.target()),
                          req.base(),
                          req.body(),
                          connection,
                          resumed};
      // The responder is copied under the lock but called outside it, so it may itself call
      // requests() or respond() without a deadlock. It runs on the server's only thread, so one
      // that blocks holds up every connection.
      std::function<CannedResponse(const RecordedRequest&)> respond;
      {
        std::lock_guard lock(mutex);
        // Recorded before the reply is written, so a test that has its reply also finds the
        // request in requests().
        requests.push_back(rec);
        respond = responder;
      }
      CannedResponse canned = respond(rec);
      if (canned.drop) co_return false;
      if (!canned.raw.empty()) {
        co_await write_raw(stream, canned);
        co_return true;
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(canned.status), 11};
      res.keep_alive(req.keep_alive());
      // insert() adds without replacing, so a header listed twice is sent twice.
      for (const auto& [k, v] : canned.headers) res.insert(k, v);
      if (canned.gzip) {
        res.set(bhttp::field::content_encoding, "gzip");
        res.body() = gzip(canned.body);
      } else {
        res.body() = canned.body;
      }
      if (canned.chunked) {
        res.chunked(true);
      } else {
        // Counts the body as it stands, so it must follow the compression and come before the body
        // is cleared for HEAD.
        res.prepare_payload();
      }
      if (req.method() == bhttp::verb::head) {
        res.body().clear();  // the length stays that of the body not sent
      }
      auto [wec, wn] =
          co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (canned.close_after) co_return false;
      // keep_alive() reads the headers of the reply, so a canned "Connection: close" ends the
      // connection just as a client's does.
      if (wec || !res.keep_alive()) co_return true;
    }
  }

  void count_closed() {
    std::lock_guard lock(mutex);
    ++closed;
  }

  asio::awaitable<void> session(tcp::socket socket, std::size_t connection) {
    boost::system::error_code ignored;
    if (!ssl) {
      co_await exchange(socket, connection, false);
      socket.close(ignored);
      // Counted after the close, so a test that sees the count rise knows the socket is already
      // closed.
      count_closed();
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    // After a failed handshake, as when a required client certificate is absent, the connection is
    // only closed and counted.
    if (!ec) {
      bool resumed = SSL_session_reused(stream.native_handle()) == 1;
      if (co_await exchange(stream, connection, resumed)) {
        // Sends the TLS close_notify and waits for the client's. When exchange() returns false
        // this is skipped, so the client sees the stream cut off.
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
      }
    }
    stream.lowest_layer().close(ignored);
    count_closed();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::size_t connection;
      {
        std::lock_guard lock(mutex);
        // Counted before any handshake; the first connection gets number 1.
        connection = ++connections;
      }
      asio::co_spawn(ioc, session(std::move(socket), connection), asio::detached);
    }
  }
};

FakeUpstream::FakeUpstream() : FakeUpstream(Options{}) {}

FakeUpstream::FakeUpstream(Options options) : impl_(std::make_unique<Impl>()), tls_(options.tls) {
  if (options.tls) {
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(options.server.cert));
    impl_->ssl->use_private_key(asio::buffer(options.server.key), asio::ssl::context::pem);
    // Sessions to resume (TLS 1.2 needs a context to file them under when clients present
    // certificates; TLS 1.3 tickets come by default).
    static const unsigned char session_context[] = "fake-upstream";
    // The length leaves out the terminating NUL: 13 bytes.
    SSL_CTX_set_session_id_context(impl_->ssl->native_handle(), session_context,
                                   sizeof session_context - 1);
    if (options.tls12) SSL_CTX_set_max_proto_version(impl_->ssl->native_handle(), TLS1_2_VERSION);
    if (options.client_ca) {
      impl_->ssl->add_certificate_authority(asio::buffer(*options.client_ca));
      // verify_peer alone would let a client without a certificate through; the second flag makes
      // the handshake fail.
      impl_->ssl->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
  }
  // Port 0 lets the kernel pick a free port, which is read back once the socket is bound.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when there is no work.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

FakeUpstream::~FakeUpstream() {
  // Connections still open are abandoned where they stand. The join must come before `impl_` is
  // freed, because the thread uses it.
  impl_->ioc.stop();
  impl_->thread.join();
}

std::string FakeUpstream::base_url(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + "/";
}

// Holds from the next request recorded; one whose responder has already been copied is still
// answered by the old one.
void FakeUpstream::respond(std::function<CannedResponse(const RecordedRequest&)> responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->responder = std::move(responder);
}

void FakeUpstream::respond(CannedResponse fixed) {
  respond([fixed](const RecordedRequest&) { return fixed; });
}

// Returns a copy, so the test can go through it while the server keeps recording.
std::vector<RecordedRequest> FakeUpstream::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

size_t FakeUpstream::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

size_t FakeUpstream::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

size_t FakeUpstream::closed_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

}  // namespace testing_support

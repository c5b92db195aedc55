#include "platform/http/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/container/static_vector.hpp>
#include <boost/system/errc.hpp>
#include <cerrno>
#include <charconv>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include "platform/http/gzip_reader.h"
#include "platform/http/listen.h"
#include "platform/http/parse.h"
#include "platform/http/server.h"
#include "platform/http/upstream_stream.h"
#include "platform/tls/client_context.h"
#include "platform/tls/session_cache.h"

namespace platform::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using beast::http::field;

namespace {

constexpr std::size_t body_chunk_size = 64 * 1024;
constexpr std::uint32_t max_reply_header_bytes = 1 << 20;
constexpr int max_interim_replies = 5;  // as Go's transport

using ReplyParser = beast::http::response_parser<beast::http::buffer_body>;

Error transport_error(const error_code& ec, std::string text) { return Error(ec, std::move(text)); }

// The system's texts start in upper case ("Connection refused"); Go's are lower case.
std::string lower_first(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

// A request that may_send_again() would send on a new connection if its pooled one failed
// before the reply: no peek is needed to spare it a closed connection, whose failure costs a
// second connection instead. The peek still guards against bytes that an upstream sends on
// an idle connection (a 408 as it drops it, after its own idle time-out), which would read as
// this request's reply: a connection back in the pool less than `unchecked_reuse` ago is
// taken without one, far less time than any upstream's idle time-out.
bool may_go_again(const OutgoingRequest& req, const std::optional<std::size_t>& body_mark) {
  return body_mark && idempotent(req.method);
}
constexpr std::chrono::milliseconds unchecked_reuse{1000};

// Where a pooled connection may be used again: the same scheme, host and port, and for
// TLS the same client context (trust anchors and client certificate).
std::string pool_key(const url::URL& url, std::string_view port, const void* tls) {
  std::string key = url.scheme + "://" + std::string(url.hostname()) + ":" + std::string(port);
  if (tls) key += fmt::format("#{}", tls);
  return key;
}

std::string port_of(const url::URL& url);

// pool_key() of the last upstream asked for on this thread: a gateway sends nearly all its
// requests to one upstream, and the key, a function of the scheme, the host (with its port)
// and the TLS context, need not be built again for each. Keys are kept for the thread's life
// (there are as many as the upstreams it talks to: a handful), so an exchange holds one by
// reference, uncopied, even when the thread's next request goes elsewhere.
const std::string& cached_pool_key(const url::URL& url, const void* tls) {
  struct Last {
    std::string scheme;
    std::string host;
    const void* tls = nullptr;
    const std::string* key = nullptr;
  };
  thread_local Last last;
  thread_local std::unordered_set<std::string> keys;
  if (!last.key || last.tls != tls || last.scheme != url.scheme || last.host != url.host) {
    last.key = &*keys.insert(pool_key(url, port_of(url), tls)).first;
    last.scheme = url.scheme;
    last.host = url.host;
    last.tls = tls;
  }
  return *last.key;
}

// One exchange's connection; once the head is read it is the reply body's reader. The
// connection goes back to the pool only when the reply was read to its end and allows
// keep-alive; an exchange dropped before that closes it.
class Exchange final : public BodyReader {
 public:
  asio::awaitable<Result<std::string_view>> read_some() override;
  const Fields* trailers() const override { return &trailers_; }

  // Closes everything the exchange waits on, so its operations end at once.
  void stop() {
    if (resolver) resolver->cancel();
    if (stream) stream->close();
  }

  // After the reply's end: the connection waits in the pool for the next request, or goes.
  void release() {
    cancel_registration.reset();
    if (pool && reusable()) {
      leave_buffers();
      pool->put(*key, std::move(stream), *options);
    }
    stream.reset();
  }

  // For an exchange on a pooled connection: the buffers the last exchange on it left.
  void take_buffers() {
    auto& kept = stream->kept;
    buffer = std::move(kept.buffer);
    chunk_ = std::move(kept.chunk);
    chunk_capacity_ = std::exchange(kept.chunk_capacity, 0);
    head = std::move(kept.head);
  }

  std::unique_ptr<UpstreamStream> stream;
  std::optional<tcp::resolver> resolver;  // made for host names only, not for addresses
  beast::flat_buffer buffer;
  std::optional<ReplyParser> parser;
  std::string head;  // the request head, in storage a pooled connection keeps
  Context* ctx = nullptr;
  int writes = 0;                  // of the request, through write_all
  std::size_t written = 0;         // bytes of the request handed to the connection
  bool reused = false;             // the connection came from the pool
  bool broken = false;             // the connection failed (not the body, nor the context)
  bool reply_started = false;      // a byte of a reply (interim or final) came back
  unsigned status = 0;             // of the final reply
  ConnectionPool* pool = nullptr;  // with keep-alive only
  const PoolOptions* options = nullptr;
  const std::string* key = nullptr;           // of the pool, kept by cached_pool_key()
  Context::Registration cancel_registration;  // last: unregistered before the rest goes

 private:
  // Nothing of the reply is left unread, here or in TLS, and the upstream keeps the
  // connection open: the next reply read from it is the next request's.
  bool reusable() {
    if (!stream || status == 101 || !parser->keep_alive() || buffer.size() != 0) return false;
    SSL* ssl = stream->tls_handle();
    return !ssl || (SSL_has_pending(ssl) == 0 && BIO_ctrl_pending(SSL_get_rbio(ssl)) == 0);
  }
  Error read_error(const error_code& ec);
  // Leaves the buffers, empty, with the connection for its next exchange, unless they grew
  // large.
  void leave_buffers() {
    auto& kept = stream->kept;
    if (buffer.capacity() <= UpstreamStream::Kept::max_kept) kept.buffer = std::move(buffer);
    if (chunk_capacity_ <= UpstreamStream::Kept::max_kept) {
      kept.chunk = std::move(chunk_);
      kept.chunk_capacity = chunk_capacity_;
    }
    if (head.capacity() <= UpstreamStream::Kept::max_kept) {
      head.clear();
      kept.head = std::move(head);
    }
  }
  std::unique_ptr<char[]> chunk_;
  std::size_t chunk_capacity_ = 0;  // of chunk_, at least chunk_size_ once reading
  std::size_t chunk_size_ = 0;      // the most read into chunk_ at a time
  bool chunk_sized_ = false;
  Fields trailers_;
  bool ended_ = false;
  Error failed_;
};

Error Exchange::read_error(const error_code& ec) {
  if (ctx->canceled()) return ctx->error();
  return transport_error(ec, "read reply body: " + lower_first(ec.message()));
}

asio::awaitable<Result<std::string_view>> Exchange::read_some() {
  if (ended_) co_return std::string_view();
  // A parser that failed cannot go on, and the stream may have ended: Asio waits for news of
  // a socket whose end it has read, and none comes. A second reader fails the same way.
  if (failed_) co_return failed_;
  if (!chunk_sized_) {
    // A body of known length needs no larger piece than itself: most replies are small,
    // and a 64 KiB block per exchange cost more than the rest of the exchange's memory
    // work. The parser writes the bytes before anyone reads them: no zeroing. A block
    // that an earlier exchange on the connection left serves when large enough.
    auto left = parser->content_length_remaining();
    chunk_size_ = left ? std::clamp<std::uint64_t>(*left, 1, body_chunk_size) : body_chunk_size;
    if (!chunk_ || chunk_capacity_ < chunk_size_) {
      chunk_ = std::make_unique_for_overwrite<char[]>(chunk_size_);
      chunk_capacity_ = chunk_size_;
    }
    chunk_sized_ = true;
  }
  for (;;) {
    if (parser->is_done()) break;
    auto& body = parser->get().body();
    body.data = chunk_.get();
    body.size = chunk_size_;
    body.more = true;
    // Beast reads no more than the buffer has room for, and the room left after the head is
    // small: a long body would come in reads of a few hundred bytes. A buffer that holds a
    // whole piece already fills it without a read.
    if (buffer.size() < chunk_size_ && buffer.capacity() - buffer.size() < chunk_size_)
      buffer.reserve(buffer.size() + chunk_size_);
    error_code ec = co_await http::read_some(*stream, buffer, *parser);
    if (ec == beast::http::error::need_buffer) ec = {};
    if (ec == asio::ssl::error::stream_truncated && parser->need_eof()) {
      // A TLS peer that ends a close-delimited body without close_notify: the body ends.
      parser->put_eof(ec);
    }
    if (ec) {
      failed_ = read_error(ec);
      co_return failed_;
    }
    std::size_t n = chunk_size_ - parser->get().body().size;
    if (n > 0) co_return std::string_view(chunk_.get(), n);
  }
  ended_ = true;
  // The head was moved out when it was read, so what the parser holds now are trailers.
  trailers_ = std::move(static_cast<Fields&>(parser->get()));
  release();
  co_return std::string_view();
}

const std::shared_ptr<asio::ssl::context>& default_tls_context() {
  static const std::shared_ptr<asio::ssl::context> ctx = [] {
    auto made = tls::make_client_context({});
    return made ? *made : std::shared_ptr<asio::ssl::context>();
  }();
  return ctx;
}

error_code last_system_error() { return error_code(errno, asio::error::get_system_category()); }

// Opens `socket` and connects it to `endpoint`. Asio's own connect always waits for
// writability and then asks poll() and SO_ERROR how it went; a connect to a nearby host
// (loopback above all) has mostly completed by the time connect() returns EINPROGRESS,
// which TCP_INFO tells in one call, and then there is nothing to wait for.
asio::awaitable<error_code> connect(tcp::socket& socket, const tcp::endpoint& endpoint) {
  error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return ec;
  int fd = socket.native_handle();
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
    co_return error_code();
  }
  if (errno != EINPROGRESS) co_return last_system_error();
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
      info.tcpi_state == TCP_ESTABLISHED) {
    co_return error_code();
  }
  co_await socket.async_wait(tcp::socket::wait_write,
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  int failure = 0;
  length = sizeof failure;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) co_return last_system_error();
  co_return error_code(failure, asio::error::get_system_category());
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string port_of(const url::URL& url) {
  std::string port(url.port());
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  return port;
}

asio::awaitable<Error> dial(Exchange& x, const url::URL& url) {
  std::string host(url.hostname());
  std::string port = port_of(url);
  std::optional<std::uint16_t> number = parse_port(port);
  // The resolver would wrap an out-of-range number round to another port.
  if (!number && all_digits(port)) {
    co_return transport_error(make_error_code(boost::system::errc::invalid_argument),
                              "dial tcp: address " + port + ": invalid port");
  }
  error_code ec;
  tcp::resolver::results_type endpoints;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec && number) {
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(literal, *number), host, port);
  } else {
    ec = {};
    x.resolver.emplace(x.stream->socket().get_executor());
    endpoints = co_await x.resolver->async_resolve(host, port,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (x.ctx->canceled()) co_return x.ctx->error();
    if (ec)
      co_return transport_error(ec, "dial tcp: lookup " + host + ": " + lower_first(ec.message()));
  }
  std::string last_endpoint;
  for (const auto& entry : endpoints) {
    if (x.ctx->canceled()) co_return x.ctx->error();
    x.stream->socket().close(ec);
    ec = co_await connect(x.stream->socket(), entry.endpoint());
    if (!ec) break;
    last_endpoint = format_address(entry.endpoint());
  }
  if (x.ctx->canceled()) co_return x.ctx->error();
  if (ec) {
    co_return transport_error(
        ec, "dial tcp " + last_endpoint + ": connect: " + lower_first(ec.message()));
  }
  co_return Error();
}

// The outcome of a TLS handshake; `refused_session` when it failed with a session offered,
// which a peer that cannot resume it may refuse instead of falling back to a full one.
struct Handshake {
  Error error;
  bool refused_session = false;
};

asio::awaitable<Handshake> handshake(Exchange& x, asio::ssl::context& tls, const url::URL& url) {
  // The handshake's flights and the request follow each other closely: no Nagle delays.
  error_code ignored;
  x.stream->socket().set_option(tcp::no_delay(true), ignored);
  x.writes = 2;
  auto& stream = x.stream->start_tls(tls);
  std::string host(url.hostname());
  if (Error e = tls::verify_host(stream.native_handle(), host)) co_return Handshake{e};
  bool offered = false;
  if (x.pool) {
    auto port = parse_port(port_of(url));
    offered = port && tls::resume_session(stream.native_handle(), host, *port);
  }
  error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (x.ctx->canceled()) co_return Handshake{x.ctx->error()};
  if (!ec) {
    if (x.pool && SSL_session_reused(stream.native_handle())) ++x.pool->counters().resumed;
    co_return Handshake{};
  }
  if (offered) tls::forget_sessions(stream.native_handle());
  long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) {
    co_return Handshake{transport_error(ec, std::string("tls: failed to verify certificate: ") +
                                                X509_verify_cert_error_string(verify))};
  }
  co_return Handshake{transport_error(ec, "tls: handshake failed: " + lower_first(ec.message())),
                      offered};
}

bool sends_length_for_empty_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Asks for gzip the way Go's transport does: only when the caller did not pick an
// encoding or a range itself.
bool asks_for_gzip(const OutgoingRequest& req) {
  return req.header.find(field::accept_encoding) == req.header.end() &&
         req.header.find(field::range) == req.header.end() && req.method != "HEAD";
}

// Writes the request head into `head`, emptied first.
void request_head(std::string& head, const OutgoingRequest& req, bool gzip, bool keep_alive,
                  std::optional<std::uint64_t> length) {
  head.clear();
  head.reserve(512);
  head += req.method;
  head += ' ';
  req.url.append_request_uri(head);
  head += " HTTP/1.1\r\nHost: ";
  head += req.host.empty() ? req.url.host : req.host;
  head += "\r\n";
  for (const auto& f : req.header) {
    auto name = f.name();
    if (name == field::host || name == field::content_length || name == field::transfer_encoding) {
      continue;
    }
    head += f.name_string();
    head += ": ";
    head += f.value();
    head += "\r\n";
  }
  if (gzip) head += "Accept-Encoding: gzip\r\n";
  // Without keep-alive the connection serves this one exchange: say so (RFC 9112, 9.6), so
  // that the upstream closes first and the TIME_WAIT state stays on its side, not on ours
  // where it would hold one of the gateway's ephemeral ports for each request.
  if (!keep_alive) head += "Connection: close\r\n";
  if (!length) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (*length > 0 || sends_length_for_empty_body(req.method)) {
    head += "Content-Length: ";
    char digits[24];
    head.append(digits, std::to_chars(digits, digits + sizeof digits, *length).ptr);
    head += "\r\n";
  }
  head += "\r\n";
}

asio::awaitable<Error> write_all(Exchange& x, std::span<const asio::const_buffer> buffers) {
  error_code ec;
  // A request that goes out in one write needs no TCP_NODELAY; a later write must not
  // wait behind Nagle's rule for the upstream's delayed acknowledgement.
  if (x.writes++ == 1) x.stream->socket().set_option(tcp::no_delay(true), ec);
  boost::container::static_vector<asio::const_buffer, 4> list(buffers.begin(), buffers.end());
  x.written +=
      co_await asio::async_write(*x.stream, list, asio::redirect_error(asio::use_awaitable, ec));
  if (x.ctx->canceled()) co_return x.ctx->error();
  if (ec) {
    x.broken = true;
    co_return transport_error(ec, "write request: " + lower_first(ec.message()));
  }
  co_return Error();
}

asio::awaitable<Error> send_request(Exchange& x, OutgoingRequest& req, bool gzip) {
  std::optional<std::uint64_t> length = req.body.length();
  request_head(x.head, req, gzip, x.pool != nullptr, length);
  const std::string& head = x.head;
  bool has_body = !length || *length > 0;
  if (!has_body) {
    asio::const_buffer b = asio::buffer(head);
    co_return co_await write_all(x, {&b, 1});
  }
  std::uint64_t sent = 0;
  bool head_sent = false;
  for (;;) {
    auto piece = co_await req.body.read_some();
    if (!piece) co_return wrap("read request body: ", piece.error());
    if (length && sent + piece->size() > *length) piece = piece->substr(0, *length - sent);
    sent += piece->size();
    boost::container::static_vector<asio::const_buffer, 4> buffers;
    if (!head_sent) buffers.push_back(asio::buffer(head));
    char size_line[24];
    if (!length && !piece->empty()) {
      int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece->size());
      buffers.push_back(asio::buffer(size_line, static_cast<std::size_t>(n)));
    }
    if (!piece->empty()) buffers.push_back(asio::buffer(*piece));
    bool last = piece->empty() || (length && sent == *length);
    if (!length && !piece->empty()) buffers.push_back(asio::buffer("\r\n", 2));
    if (!length && last) buffers.push_back(asio::buffer("0\r\n\r\n", 5));
    if (!buffers.empty()) {
      Error e = co_await write_all(x, {buffers.data(), buffers.size()});
      if (e) co_return e;
    }
    head_sent = true;
    if (last) break;
  }
  if (length && sent != *length) {
    co_return Error(boost::system::errc::make_error_code(boost::system::errc::message_size),
                    "http: ContentLength=" + std::to_string(*length) + " with Body length " +
                        std::to_string(sent));
  }
  co_return Error();
}

std::vector<std::string> split_names(const Fields& header) {
  std::vector<std::string> names;
  auto range = header.equal_range(field::trailer);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view name = rest.substr(0, comma);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (!name.empty()) names.emplace_back(name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return names;
}

asio::awaitable<Error> read_reply_head(Exchange& x, const OutgoingRequest& req,
                                       const InterimHandler& on_interim) {
  for (int interim = 0;; ++interim) {
    x.parser.emplace();
    x.parser->header_limit(max_reply_header_bytes);
    x.parser->body_limit(boost::none);
    if (req.method == "HEAD") x.parser->skip(true);
    error_code ec = co_await read_header(*x.stream, x.buffer, *x.parser);
    if (x.parser->got_some() || x.buffer.size() > 0) x.reply_started = true;
    if (x.ctx->canceled()) co_return x.ctx->error();
    if (ec) x.broken = true;
    if (ec == beast::http::error::end_of_stream) {
      co_return transport_error(ec, "upstream closed the connection without a reply");
    }
    if (ec) co_return transport_error(ec, "malformed HTTP response: " + lower_first(ec.message()));
    unsigned status = x.parser->get().result_int();
    if (status < 100 || status > 199 || status == 101) {
      x.status = status;
      co_return Error();
    }
    if (interim >= max_interim_replies) {
      co_return transport_error(make_error_code(boost::system::errc::protocol_error),
                                "too many 1xx informational responses");
    }
    if (on_interim) co_await on_interim(status, x.parser->get().base());
  }
}

// A request whose pooled connection failed under it goes once more on a new connection
// only when the upstream cannot have acted on it or may see it twice, and its body is
// still at hand.
bool may_send_again(const Exchange& x, const OutgoingRequest& req,
                    const std::optional<std::size_t>& body_mark) {
  return x.reused && x.broken && !x.reply_started && !x.ctx->canceled() && body_mark &&
         (x.written == 0 || idempotent(req.method));
}

// A new connection to the request's upstream, TLS included; `refused_session` tells that a
// TLS peer failed the handshake with a session offered.
asio::awaitable<Error> open_connection(Exchange& x, const Transport& transport, const url::URL& url,
                                       bool& refused_session) {
  x.stream = std::make_unique<UpstreamStream>(co_await asio::this_coro::executor);
  if (x.pool) ++x.pool->counters().opened;
  Error e = co_await dial(x, url);
  if (e || url.scheme != "https") co_return e;
  const auto& tls = transport.tls ? transport.tls : default_tls_context();
  if (!tls) {
    co_return Error(make_error_code(boost::system::errc::protocol_not_supported),
                    "tls: no client context");
  }
  Handshake done = co_await handshake(x, *tls, url);
  refused_session = done.refused_session;
  co_return done.error;
}

}  // namespace

namespace {

asio::awaitable<Result<UpstreamResponse>> exchange(const Transport& transport, OutgoingRequest& req,
                                                   const InterimHandler& on_interim) {
  Context& ctx = req.context();
  if (ctx.canceled()) co_return ctx.error();
  const url::URL& url = req.url;
  if (url.scheme != "http" && url.scheme != "https") {
    co_return Error(make_error_code(boost::system::errc::protocol_not_supported),
                    "unsupported protocol scheme \"" + url.scheme + "\"");
  }
  auto executor = co_await asio::this_coro::executor;
  ConnectionPool* pool = transport.pool.keep_alive ? &ConnectionPool::of(executor) : nullptr;
  const std::string* key = nullptr;
  if (pool) {
    const void* tls = nullptr;
    if (url.scheme == "https")
      tls = transport.tls ? transport.tls.get() : default_tls_context().get();
    key = &cached_pool_key(url, tls);
  }
  const bool gzip = asks_for_gzip(req);
  const std::optional<std::size_t> body_mark = req.body.bookmark();

  std::unique_ptr<Exchange> x;
  for (bool sent_again = false;; sent_again = true) {
    x = std::make_unique<Exchange>();
    x->ctx = &ctx;
    x->pool = pool;
    x->options = &transport.pool;
    x->key = key;
    x->cancel_registration = ctx.on_cancel([raw = x.get()] { raw->stop(); });
    if (pool && !sent_again) {
      auto unchecked =
          may_go_again(req, body_mark) ? unchecked_reuse : std::chrono::milliseconds(0);
      x->stream = pool->take(*x->key, unchecked);
      if (x->stream) x->take_buffers();
    }
    x->reused = x->stream != nullptr;
    if (!x->reused) {
      bool refused_session = false;
      Error e = co_await open_connection(*x, transport, url, refused_session);
      if (e && refused_session && !sent_again) continue;
      if (e) co_return e;
      if (transport.events && transport.events->opened) {
        SSL* ssl = x->stream->tls_handle();
        transport.events->opened(ssl && SSL_session_reused(ssl));
      }
    } else if (transport.events && transport.events->reused) {
      transport.events->reused();
    }
    Error e = co_await send_request(*x, req, gzip);
    if (!e) e = co_await read_reply_head(*x, req, on_interim);
    if (!e) break;
    if (sent_again || !may_send_again(*x, req, body_mark)) co_return e;
    req.body.rewind(*body_mark);
  }

  UpstreamResponse res(req);
  auto& message = x->parser->get();
  res.status = message.result_int();
  res.version = message.version();
  res.header = std::move(static_cast<Fields&>(message));
  res.trailer_names = split_names(res.header);
  if (x->parser->is_done()) {
    x->release();  // no body: the exchange has ended
    co_return res;
  }

  std::optional<std::uint64_t> length;
  if (auto declared = x->parser->content_length()) length = *declared;
  auto encoding = res.header.find(field::content_encoding);
  if (gzip && encoding != res.header.end() && beast::iequals(encoding->value(), "gzip")) {
    res.header.erase(field::content_encoding);
    res.header.erase(field::content_length);
    auto reader = std::make_unique<GzipReader>(std::move(x));
    BodyReader* raw = reader.get();
    res.body = Body(raw, std::nullopt, std::move(reader));
  } else {
    BodyReader* raw = x.get();
    res.body = Body(raw, length, std::move(x));
  }
  co_return res;
}

// round_trip with the transport's exchange event (a frame more, only when observed).
asio::awaitable<Result<UpstreamResponse>> observed_exchange(const Transport& transport,
                                                            OutgoingRequest& req,
                                                            const InterimHandler& on_interim) {
  const auto start = std::chrono::steady_clock::now();
  Result<UpstreamResponse> res = co_await exchange(transport, req, on_interim);
  const auto took = std::chrono::steady_clock::now() - start;
  if (res) {
    transport.events->exchange(res->status, Error(), took);
  } else {
    transport.events->exchange(0, res.error(), took);
  }
  co_return res;
}

}  // namespace

asio::awaitable<Result<UpstreamResponse>> round_trip(const Transport& transport,
                                                     OutgoingRequest& req,
                                                     const InterimHandler& on_interim) {
  if (transport.events && transport.events->exchange) {
    return observed_exchange(transport, req, on_interim);
  }
  return exchange(transport, req, on_interim);
}

std::string_view error_kind(const Error& error) {
  const error_code& ec = error.code();
  if (ec == asio::error::operation_aborted || ec == boost::system::errc::operation_canceled) {
    return "canceled";
  }
  if (ec == asio::error::timed_out || ec == boost::system::errc::timed_out) return "timeout";
  if (ec.category() == asio::error::get_netdb_category() ||
      ec.category() == asio::error::get_addrinfo_category()) {
    return "dns";
  }
  if (ec == asio::error::connection_refused || ec == asio::error::network_unreachable ||
      ec == asio::error::host_unreachable) {
    return "connect";
  }
  if (ec.category() == asio::error::get_ssl_category() ||
      ec.category() == asio::ssl::error::get_stream_category()) {
    return "tls";
  }
  if (ec == asio::error::connection_reset || ec == asio::error::eof ||
      ec == asio::error::broken_pipe || ec == beast::http::error::end_of_stream ||
      ec == beast::http::error::partial_message) {
    return "reset";
  }
  if (ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category() ||
      ec.category() == make_error_code(ParseError::field_too_large).category() ||
      ec == boost::system::errc::protocol_error) {
    return "malformed";
  }
  return "other";
}

}  // namespace platform::http

#include "platform/http/server.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <vector>

#include "platform/http/connection_set.h"
#include "platform/http/listen.h"
#include "platform/http/parse.h"
#include "platform/http/read_watch.h"
#include "platform/http/request_framing.h"
#include "platform/log/log.h"

namespace platform::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

using RequestParser = beast::http::request_parser<beast::http::buffer_body>;

constexpr std::size_t body_chunk_size = 64 * 1024;

// The body of the request being served, read from the connection as the handler asks.
class RequestBodyReader final : public BodyReader, public UnreadRequestBody {
 public:
  RequestBodyReader(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                    ResponseWriter& writer, ReadWatch& watch, Context& ctx, bool expect_continue)
      : socket_(socket),
        buffer_(buffer),
        parser_(parser),
        writer_(writer),
        watch_(watch),
        ctx_(ctx),
        expect_continue_(expect_continue) {}

  asio::awaitable<Result<std::string_view>> read_some() override {
    if (parser_.is_done()) co_return std::string_view();
    // A parser that failed cannot go on, and the stream may have ended: Asio waits for news
    // of a socket whose end it has read, and none comes. The next read (the server skipping
    // the rest of the body) fails the same way.
    if (failed_) co_return failed_;
    if (expect_continue_) {
      expect_continue_ = false;
      Error e = co_await writer_.write_continue();
      if (e) co_return e;
    }
    if (!chunk_) {
      // As small as a body of known length allows, and not zeroed: the parser fills it.
      auto left = parser_.content_length_remaining();
      chunk_size_ = left ? std::clamp<std::uint64_t>(*left, 1, body_chunk_size) : body_chunk_size;
      chunk_ = std::make_unique_for_overwrite<char[]>(chunk_size_);
    }
    for (;;) {
      auto& body = parser_.get().body();
      body.data = chunk_.get();
      body.size = chunk_size_;
      body.more = true;
      // Room for a whole piece: beast reads no more than the buffer's free space.
      if (buffer_.capacity() - buffer_.size() < chunk_size_) {
        buffer_.reserve(buffer_.size() + chunk_size_);
      }
      error_code ec = co_await http::read_some(socket_, buffer_, parser_);
      if (ec == beast::http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = Error(ec, "read request body: " + ec.message());
        co_return failed_;
      }
      std::size_t n = chunk_size_ - parser_.get().body().size;
      // From here on, a client that goes away can only be noticed by watching the socket.
      if (parser_.is_done()) watch_.watch_for(ctx_);
      if (n > 0 || parser_.is_done()) co_return std::string_view(chunk_.get(), n);
    }
  }

  bool skippable() const override {
    if (parser_.is_done()) return true;
    if (failed_ || expect_continue_) return false;
    auto left = parser_.content_length_remaining();
    return left && *left <= max_discard;
  }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  ResponseWriter& writer_;
  ReadWatch& watch_;
  Context& ctx_;
  bool expect_continue_;
  std::unique_ptr<char[]> chunk_;
  std::size_t chunk_size_ = 0;
  Error failed_;
};

using time_point = ReadWatch::time_point;

time_point deadline_after(std::chrono::steady_clock::duration timeout) {
  if (timeout.count() == 0) return time_point::max();
  return std::chrono::steady_clock::now() + timeout;
}

// Ends a connection after a reply while the client may still be sending: closing with
// unread bytes would reset the connection and could destroy the reply before the client
// reads it. So the sending side is closed, then what comes is read and dropped, up to
// max_discard bytes, until the client closes its side or `deadline` passes.
asio::awaitable<void> linger_close(tcp::socket& socket, ReadWatch& watch, time_point deadline) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  co_await watch.skip(max_discard, deadline);
}

// Go's replies to requests it cannot serve; the connection is closed afterwards.
asio::awaitable<void> reply_and_close(tcp::socket& socket, ReadWatch& watch, unsigned status) {
  std::string text = status == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request";
  std::string reply = "HTTP/1.1 " + text +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                      text;
  error_code ec;
  co_await asio::async_write(socket, asio::buffer(reply),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await linger_close(socket, watch, deadline_after(discard_timeout));
}

bool client_went_away(const error_code& ec) {
  return ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message ||
         ec.category() == asio::error::get_system_category() ||
         ec.category() == asio::error::get_misc_category();
}

bool wants_keep_alive(const IncomingRequest::Head& head) {
  if (head.version() >= 11) return !has_token(head, "Connection", "close");
  return head.version() == 10 && has_token(head, "Connection", "keep-alive");
}

bool expects_continue(const IncomingRequest::Head& head) {
  auto it = head.find(beast::http::field::expect);
  return head.version() >= 11 && it != head.end() && beast::iequals(it->value(), "100-continue");
}

// Parses the head from what the buffer holds, reading more until it is whole.
asio::awaitable<error_code> read_head(ReadWatch& watch, beast::flat_buffer& buffer,
                                      RequestParser& parser, time_point deadline) {
  for (;;) {
    error_code ec = put(parser, buffer);
    if (ec && ec != beast::http::error::need_more) co_return ec;
    if (parser.is_header_done()) co_return error_code();
    ec = co_await watch.read_more(deadline);
    if (ec == asio::error::eof) co_return put_eof(parser);
    if (ec) co_return ec;
  }
}

// Reads one request, runs the handler, completes the reply. Returns whether the
// connection may serve another request.
asio::awaitable<bool> serve_request(tcp::socket& socket, beast::flat_buffer& buffer,
                                    ReadWatch& watch, ConnectionSet::Member& member,
                                    const Handler& handler, const std::string& remote,
                                    std::optional<std::string_view> remote_host,
                                    const ServerOptions& options, ReplyBuffers& reply_buffers) {
  RequestParser parser;
  parser.header_limit(max_header_bytes);
  parser.body_limit(boost::none);
  error_code ec = co_await read_head(watch, buffer, parser, deadline_after(options.header_timeout));
  if (member.closed_by_drain()) co_return false;
  if (ec) {
    if (ec == beast::http::error::header_limit || ec == ParseError::field_too_large) {
      co_await reply_and_close(socket, watch, 431);
    } else if (!client_went_away(ec)) {
      co_await reply_and_close(socket, watch, 400);
    }
    co_return false;
  }
  IncomingRequest::Head head = std::move(parser.get().base());
  if (check_request_framing(head)) {
    co_await reply_and_close(socket, watch, 400);
    co_return false;
  }
  auto url = url::parse_request_uri(head.target());
  if (!url) {
    co_await reply_and_close(socket, watch, 400);
    co_return false;
  }

  Context ctx;
  ResponseWriter writer(socket, head.version(), head.method() == beast::http::verb::head,
                        wants_keep_alive(head), &reply_buffers);
  member.answering(writer);
  RequestBodyReader reader(socket, buffer, parser, writer, watch, ctx, expects_continue(head));
  writer.set_request_body(&reader);
  Body body;
  if (!parser.is_done()) {
    auto length = parser.content_length();
    body = Body(&reader, length ? std::optional<std::uint64_t>(*length) : std::nullopt);
  }
  IncomingRequest request(std::move(head), std::move(*url), remote, std::move(body), ctx);
  request.set_remote_host(remote_host);
  if (parser.is_done()) watch.watch_for(ctx);

  try {
    co_await handler(request, writer);
  } catch (const std::exception& e) {
    log::printf("http: handler of {} {} failed: {}", request.method(), request.target(), e.what());
    writer.abort();
  }
  watch.release();
  if (writer.aborted()) co_return false;
  Error written = co_await writer.finish();
  if (written) co_return false;
  if (parser.is_done()) co_return writer.keep_alive();
  // Part of the body is unread. A head that kept the connection alive found the rest small
  // and of known length: it is dropped, and the next request follows it. Otherwise, or when
  // it does not come in time, the connection closes.
  const time_point deadline = deadline_after(discard_timeout);
  if (writer.keep_alive() && reader.skippable()) {
    error_code ec = co_await watch.skip(*parser.content_length_remaining(), deadline);
    if (!ec) co_return writer.keep_alive();
  }
  co_await linger_close(socket, watch, deadline);
  co_return false;
}

bool temporary_accept_error(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

std::string format_address(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string text;
  if (address.is_v6()) {
    text = "[" + address.to_string() + "]";
  } else {
    text = address.to_string();
  }
  text += ':';
  text += std::to_string(endpoint.port());
  return text;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Handler> handler,
                                       ServerOptions options, ConnectionSet* set) {
  ConnectionSet::Member member(set, socket);
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // Replies are written at once when the socket takes them (write_now.h).
  socket.non_blocking(true, ec);
  auto endpoint = socket.remote_endpoint(ec);
  std::string remote = ec ? std::string() : format_address(endpoint);
  // Split once for every request of the connection.
  std::optional<std::string> host;
  if (auto parts = split_host_port(remote)) host = std::move(parts->first);
  const std::optional<std::string_view> remote_host =
      host ? std::optional<std::string_view>(*host) : std::nullopt;
  beast::flat_buffer buffer;
  ReadWatch watch(socket, buffer);
  ReplyBuffers reply_buffers;
  try {
    for (;;) {
      member.waiting();
      error_code failed = co_await watch.wait_readable(deadline_after(options.idle_timeout));
      if (failed || member.closed_by_drain()) break;
      bool again = co_await serve_request(socket, buffer, watch, member, *handler, remote,
                                          remote_host, options, reply_buffers);
      if (!again) break;
    }
  } catch (const std::exception& e) {
    log::printf("http: connection from {} failed: {}", remote, e.what());
  }
  member.ending();
  socket.shutdown(tcp::socket::shutdown_send, ec);
  co_await watch.close();
}

void run_context(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      log::printf("io: an operation failed: {}", e.what());
    } catch (...) {
      log::printf("io: an operation failed");
    }
  }
}

namespace {

// The last catch of a connection's coroutine, for what escapes serve_connection's own.
void log_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::printf("http: connection failed: {}", e.what());
  } catch (...) {
    log::printf("http: connection failed");
  }
}

// `next()` gives the executor of each accepted connection and the set it joins (or null).
template <class Next>
asio::awaitable<Error> accept_connections(tcp::acceptor& acceptor,
                                          std::shared_ptr<const Handler> handler,
                                          ServerOptions options, Next next) {
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer timer(acceptor.get_executor());
  for (;;) {
    auto [target, set] = next();
    tcp::socket socket(target);
    error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!temporary_accept_error(ec)) co_return Error(ec, "accept tcp: " + ec.message());
      // Out of descriptors or memory: wait for connections to end, as Go's server does.
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                         std::chrono::milliseconds(1000));
      log::printf("http: accept error: {}; retrying in {}ms", ec.message(), backoff.count());
      timer.expires_after(backoff);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (set) set->count_accepted();
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(socket), handler, options, set),
                   log_failure);
  }
}

}  // namespace

asio::awaitable<Error> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Handler> handler,
                                   std::vector<asio::any_io_executor> targets,
                                   ServerOptions options) {
  std::size_t turn = 0;
  co_return co_await accept_connections(acceptor, std::move(handler), options, [&] {
    // The accepted socket is registered with the target's reactor from the start.
    return std::pair(targets[turn++ % targets.size()], static_cast<ConnectionSet*>(nullptr));
  });
}

asio::awaitable<Error> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Handler> handler,
                                   std::vector<ConnectionSet*> targets, ServerOptions options) {
  std::size_t turn = 0;
  co_return co_await accept_connections(acceptor, std::move(handler), options, [&] {
    ConnectionSet* set = targets[turn++ % targets.size()];
    return std::pair(set->executor(), set);
  });
}

}  // namespace platform::http

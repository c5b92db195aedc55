#include "platform/http/read_watch.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::http {
namespace asio = boost::asio;

namespace {

// What one read asks for: a request head mostly fits. An idle connection keeps no more
// than this.
constexpr std::size_t read_size = 512;

// The client closed or reset the connection (or it failed otherwise).
bool peer_gone(const error_code& ec) { return ec && ec != asio::error::operation_aborted; }

}  // namespace

ReadWatch::ReadWatch(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer)
    : socket_(socket), buffer_(buffer), wake_(socket.get_executor()) {}

void ReadWatch::start() {
  // A buffer grown for a large request is given up while the connection waits.
  if (buffer_.size() == 0 && buffer_.capacity() > 4 * read_size) {
    buffer_ = boost::beast::flat_buffer();
  }
  pending_ = true;
  socket_.async_read_some(buffer_.prepare(read_size),
                          [this](error_code ec, std::size_t n) { on_read(ec, n); });
}

void ReadWatch::on_read(error_code ec, std::size_t n) {
  pending_ = false;
  buffer_.commit(n);
  ec_ = ec;
  if (ctx_ && peer_gone(ec)) ctx_->cancel();
  if (waiting_) wake_.cancel();
}

void ReadWatch::watch_for(Context& ctx) {
  ctx_ = &ctx;
  if (peer_gone(ec_)) {
    ctx.cancel();
    return;
  }
  if (!pending_) start();
}

asio::awaitable<error_code> ReadWatch::wait_readable() {
  // Bytes of a pipelined request are there already: the read that may be pending for
  // more is called off (it ends at once, with nothing read).
  if (pending_ && buffer_.size() > 0) {
    error_code ignored;
    socket_.cancel(ignored);
  }
  if (!pending_ && buffer_.size() == 0 && !ec_) start();
  if (pending_) {
    waiting_ = true;
    wake_.expires_at(asio::steady_timer::time_point::max());
    error_code ignored;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    waiting_ = false;
  }
  error_code ec = std::exchange(ec_, {});
  if (ec == asio::error::operation_aborted && buffer_.size() > 0) ec = {};
  co_return ec;
}

asio::awaitable<void> ReadWatch::close() {
  error_code ignored;
  socket_.close(ignored);
  if (pending_) co_await wait_readable();
}

}  // namespace platform::http

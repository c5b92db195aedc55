#include "platform/http/read_watch.h"

#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace platform::http {
namespace asio = boost::asio;

ReadWatch::ReadWatch(asio::ip::tcp::socket& socket)
    : socket_(socket), wake_(socket.get_executor()) {}

void ReadWatch::start() {
  pending_ = true;
  socket_.async_wait(asio::socket_base::wait_read, [this](error_code ec) { on_ready(ec); });
}

bool ReadWatch::peer_closed() {
  char byte;
  ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool ReadWatch::closed() {
  if (!checked_) {
    closed_ = ec_ || !socket_.is_open() || peer_closed();
    checked_ = true;
  }
  return closed_;
}

void ReadWatch::on_ready(error_code ec) {
  pending_ = false;
  ready_ = true;
  ec_ = ec;
  // Only a watched request needs to know now whether the peer closed (a peek, one system
  // call); between requests the next read tells, and watch_for() asks if it must.
  checked_ = false;
  if (ctx_ && closed()) ctx_->cancel();
  if (waiting_) wake_.cancel();
}

void ReadWatch::watch_for(Context& ctx) {
  ctx_ = &ctx;
  if (ready_) {
    if (closed()) ctx.cancel();
    return;
  }
  if (!pending_) start();
}

asio::awaitable<error_code> ReadWatch::wait_readable() {
  if (!ready_ && !pending_) start();
  if (!ready_) {
    waiting_ = true;
    wake_.expires_at(asio::steady_timer::time_point::max());
    error_code ignored;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    waiting_ = false;
  }
  ready_ = false;
  closed_ = false;
  checked_ = true;
  co_return std::exchange(ec_, {});
}

asio::awaitable<void> ReadWatch::close() {
  error_code ignored;
  socket_.close(ignored);
  if (pending_) co_await wait_readable();
}

}  // namespace platform::http

#include "platform/http/read_watch.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

namespace platform::http {
namespace asio = boost::asio;

namespace {

// What one read asks for: a request head mostly fits. An idle connection keeps no more
// than this.
constexpr std::size_t read_size = 512;
// The largest read of a head that is not whole yet.
constexpr std::size_t max_read_size = 64 * 1024;

// The client closed or reset the connection (or it failed otherwise).
bool peer_gone(const error_code& ec) { return ec && ec != asio::error::operation_aborted; }

}  // namespace

ReadWatch::ReadWatch(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer)
    : socket_(socket),
      buffer_(buffer),
      timer_(socket.get_executor()),
      anchor_(std::make_shared<Anchor>(Anchor{this})) {}

ReadWatch::~ReadWatch() { anchor_->watch = nullptr; }

void ReadWatch::start(std::size_t size) {
  // A buffer grown for a large request is given up while the connection waits.
  if (buffer_.size() == 0 && buffer_.capacity() > 4 * read_size) {
    buffer_ = boost::beast::flat_buffer();
  }
  boost::beast::flat_buffer::mutable_buffers_type room;
  try {
    room = buffer_.prepare(size);
  } catch (...) {
    ec_ = make_error_code(boost::system::errc::not_enough_memory);
    return;
  }
  std::unique_ptr<Slot> slot = spare_ ? std::move(spare_) : std::make_unique<Slot>();
  slot_ = slot.get();
  pending_ = true;
  socket_.async_read_some(room,
                          [this, slot = std::move(slot)](error_code ec, std::size_t n) mutable {
                            on_read(ec, n, std::move(slot));
                          });
}

void ReadWatch::on_read(error_code ec, std::size_t n, std::unique_ptr<Slot> slot) {
  pending_ = false;
  slot_ = nullptr;
  buffer_.commit(n);
  ec_ = ec;
  if (ctx_ && peer_gone(ec)) ctx_->cancel();
  std::optional<boost::asio::any_completion_handler<void()>> waiter;
  if (slot->waiter) {
    waiter.emplace(std::move(*slot->waiter));
    slot->waiter.reset();
  }
  spare_ = std::move(slot);
  // Resumed here, on the read's own completion: the coroutine may end the connection and
  // the watch with it, so nothing of the watch is touched after.
  if (waiter) std::move (*waiter)();
}

void ReadWatch::arm(time_point deadline) {
  if (armed_until_ <= deadline) return;  // fires first; armed again then if need be
  armed_until_ = deadline;
  timer_.expires_at(deadline);
  timer_.async_wait([anchor = anchor_, arming = ++arming_](error_code ec) {
    if (anchor->watch) anchor->watch->on_timer(ec, arming);
  });
}

void ReadWatch::on_timer(error_code ec, std::uint64_t arming) {
  if (arming != arming_) return;  // a wait that a later arm() replaced
  armed_until_ = time_point::max();
  // Canceled, or nobody waits: the next wait arms the timer again.
  if (ec || !slot_ || !slot_->waiter || timed_out_) return;
  if (std::chrono::steady_clock::now() < deadline_) {
    arm(deadline_);  // the deadline moved on since the timer was set
    return;
  }
  // The read is called off; it ends soon, with operation_aborted, and wakes the waiter.
  timed_out_ = true;
  error_code ignored;
  socket_.cancel(ignored);
}

void ReadWatch::watch_for(Context& ctx) {
  ctx_ = &ctx;
  if (peer_gone(ec_)) {
    ctx.cancel();
    return;
  }
  if (!pending_) start(read_size);
}

asio::awaitable<error_code> ReadWatch::wait_readable(time_point deadline) {
  // Bytes of a pipelined request are there already: the read that may be pending for
  // more is called off (it ends at once, with nothing read).
  if (pending_ && buffer_.size() > 0) {
    error_code ignored;
    socket_.cancel(ignored);
  }
  if (!pending_ && buffer_.size() == 0 && !ec_) start(read_size);
  error_code ec = co_await wait_for_read(deadline);
  if (ec == asio::error::operation_aborted && buffer_.size() > 0) ec = {};
  co_return ec;
}

asio::awaitable<error_code> ReadWatch::read_more(time_point deadline) {
  if (!pending_ && !ec_) {
    // Reads grow with the head, so a large head takes few reads.
    start(std::clamp(buffer_.size(), read_size, max_read_size));
  }
  co_return co_await wait_for_read(deadline);
}

asio::awaitable<error_code> ReadWatch::skip(std::uint64_t length, time_point deadline) {
  for (;;) {
    const auto held = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer_.size()));
    buffer_.consume(held);
    length -= held;
    if (length == 0) co_return error_code();
    if (!pending_ && !ec_) {
      start(static_cast<std::size_t>(std::clamp<std::uint64_t>(length, read_size, max_read_size)));
    }
    if (error_code ec = co_await wait_for_read(deadline)) co_return ec;
  }
}

asio::awaitable<error_code> ReadWatch::wait_for_read(time_point deadline) {
  deadline_ = deadline;
  timed_out_ = false;
  while (pending_) {
    if (!timed_out_ && deadline_ != time_point::max()) arm(deadline_);
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) { slot_->waiter.emplace(std::move(handler)); }, asio::use_awaitable);
  }
  deadline_ = time_point::max();
  error_code ec = std::exchange(ec_, {});
  if (std::exchange(timed_out_, false)) ec = asio::error::timed_out;
  co_return ec;
}

asio::awaitable<void> ReadWatch::close() {
  error_code ignored;
  socket_.close(ignored);
  if (pending_) co_await wait_readable();
}

}  // namespace platform::http

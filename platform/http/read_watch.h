// The one read a server connection keeps pending on its socket: between requests it reads
// the start of the next one; while a handler runs (after its request body was read) it
// notices that the client has gone away and cancels the request's context, like Go's
// background read.
//
// It reads into the connection's buffer, which nobody else touches while the read is
// pending. A read, unlike a wait for readability, needs no re-arming of the socket in the
// reactor (a system call per request). A coroutine waiting for the read is resumed by the
// read's own completion, and its deadline is a timer armed lazily: set when a wait needs an
// earlier one, and when it fires after the deadline moved on, set again then. So a busy
// connection, whose deadline moves with every request, costs no timer operation per request
// and one trip through the scheduler per read.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/http/context.h"

namespace platform::http {

class ReadWatch {
 public:
  ReadWatch(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer);
  ~ReadWatch();
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  // Cancels `ctx` when the client closes or resets the connection from now on, until
  // release(). Data from the client (a pipelined request) ends the watch without canceling.
  void watch_for(Context& ctx);
  void release() { ctx_ = nullptr; }

  using time_point = boost::asio::steady_timer::time_point;

  // Waits until the buffer holds bytes of the next request, or the read failed (the
  // peer closed: eof), or `deadline` passed (timed_out); returns the read's error. No read
  // is pending afterwards, so the caller may use the socket and the buffer.
  boost::asio::awaitable<error_code> wait_readable(time_point deadline = time_point::max());
  // Reads more bytes into the buffer, with the same outcomes as wait_readable(); for a
  // request head that is not whole yet.
  boost::asio::awaitable<error_code> read_more(time_point deadline);
  // Drops the next `length` bytes from the client, those in the buffer first, reading until
  // they have all come; fails as read_more() does (eof, timed_out, ...) when they have not
  // by then. For bytes that nobody will use: the rest of a body after its reply, or what a
  // client still sends to a connection that is closing.
  boost::asio::awaitable<error_code> skip(std::uint64_t length, time_point deadline);
  // Closes the socket and waits for the pending read to end; call before destruction.
  boost::asio::awaitable<void> close();

 private:
  // What the deadline timer's handler reaches the watch through: the watch may be gone by
  // the time a canceled wait's handler runs.
  struct Anchor {
    ReadWatch* watch;
  };

  // Where the coroutine waiting for a read is kept: owned by the read's handler, so that an
  // io_context destroyed with the read pending destroys the waiting coroutine with it. Kept
  // by the watch between reads, for the next one.
  struct Slot {
    // Emplaced and reset, never assigned: Boost 1.81's any_completion_handler nests itself
    // on assignment.
    std::optional<boost::asio::any_completion_handler<void()>> waiter;
  };

  void start(std::size_t size);
  // Waits for the pending read to end, or for `deadline`, after which the read is canceled.
  boost::asio::awaitable<error_code> wait_for_read(time_point deadline);
  void on_read(error_code ec, std::size_t n, std::unique_ptr<Slot> slot);
  // Makes the timer fire at `deadline` or before.
  void arm(time_point deadline);
  void on_timer(error_code ec, std::uint64_t arming);

  boost::asio::ip::tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<Anchor> anchor_;
  Slot* slot_ = nullptr;         // the pending read's; null when none is pending
  std::unique_ptr<Slot> spare_;  // the slot between reads
  Context* ctx_ = nullptr;
  bool pending_ = false;    // a read is outstanding
  bool timed_out_ = false;  // the deadline of the current wait passed; the read was canceled
  time_point deadline_ = time_point::max();     // of the current wait; max when none waits
  time_point armed_until_ = time_point::max();  // when the timer fires; max when it is idle
  std::uint64_t arming_ = 0;  // counts the timer's waits; only the latest one's handler acts
  error_code ec_;             // how the last read ended, until wait_readable takes it
};

}  // namespace platform::http

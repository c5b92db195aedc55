// Waits for a server connection to become readable: between requests, to start the next
// one; while a handler runs (after its body was read), to notice that the client has gone
// away and cancel the request's context, like Go's background read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/context.h"

namespace platform::http {

class ReadWatch {
 public:
  explicit ReadWatch(boost::asio::ip::tcp::socket& socket);

  // Cancels `ctx` when the client closes or resets the connection from now on, until
  // release(). Data from the client (a pipelined request) ends the watch without canceling.
  void watch_for(Context& ctx);
  void release() { ctx_ = nullptr; }
  // Forgets a readiness seen while a request was running.
  void reset() {
    if (!pending_) ready_ = false;
  }

  // Waits until the socket is readable (or failed); returns the wait's error.
  boost::asio::awaitable<error_code> wait_readable();
  // Closes the socket and waits for the pending wait to end; call before destruction.
  boost::asio::awaitable<void> close();

 private:
  void start();
  void on_ready(error_code ec);
  bool peer_closed();
  // Whether the last readiness was the peer closing (or failing), found out once.
  bool closed();

  boost::asio::ip::tcp::socket& socket_;
  boost::asio::steady_timer wake_;
  Context* ctx_ = nullptr;
  bool pending_ = false;  // a wait is outstanding
  bool ready_ = false;    // the last wait ended and nobody has taken that yet
  bool closed_ = false;   // the peer closed or reset the connection
  bool checked_ = true;   // closed_ is up to date with the last readiness
  bool waiting_ = false;  // a coroutine sleeps in wait_readable
  error_code ec_;
};

}  // namespace platform::http

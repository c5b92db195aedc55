// Serving in the manner of worker processes: one io_context per thread, one listening
// socket. Each accepted connection is handed to the next context in turn and served there
// to its end, so its completions (and those of whatever the handler opens on the
// connection's executor) never wake or wait for another thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/server.h"

namespace platform::http {

class ServerPool {
 public:
  // `threads` contexts (one per core when 0).
  explicit ServerPool(unsigned threads = 0);
  ServerPool(const ServerPool&) = delete;
  ServerPool& operator=(const ServerPool&) = delete;
  ~ServerPool();

  unsigned size() const { return static_cast<unsigned>(contexts_.size()); }
  // Context 0 runs on the thread that calls serve(); open the acceptor on it.
  boost::asio::io_context& context(unsigned i) { return *contexts_[i]; }

  // Runs every context on a thread of its own (context 0 on the calling thread), each
  // after `on_start(its context)` on that thread, and accepts on `acceptor` until that
  // fails or stop() is called. Returns the accept error (none after stop()).
  Error serve(boost::asio::ip::tcp::acceptor acceptor, Handler handler,
              std::function<void(boost::asio::io_context&)> on_start = {},
              ServerOptions options = {});

  // Ends serve() from any thread; connections still open are abandoned.
  void stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
};

}  // namespace platform::http

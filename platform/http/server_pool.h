// Serving in the manner of worker processes: one io_context per thread, one listening
// socket. Each accepted connection is handed to the next context in turn and served there
// to its end, so its completions (and those of whatever the handler opens on the
// connection's executor) never wake or wait for another thread.
//
// A drain ends serving in good order: the listener closes, idle connections close, the
// requests in flight finish (their replies closing their connections), and serve() returns
// once no connection is left, or with an error when some are still open at the time limit.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/connection_set.h"
#include "platform/http/server.h"

namespace platform::http {

struct DrainOptions {
  // Signals that start a drain; another of them during the drain ends serve() at once.
  std::vector<int> signals;
  // How long a drain waits for the connections left; zero does not wait.
  std::chrono::seconds timeout{30};
  // Called once when a drain starts, on the thread that runs context 0.
  std::function<void()> on_start;
  // When set, a drain opens a listener of its own on 127.0.0.1 (any free port), served and
  // waited for like the main one, and passes its "127.0.0.1:port" here before the main
  // listener closes: requests that the process sends to itself go there instead.
  std::function<void(const std::string& address)> on_own_address;
};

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

  // Before serve(): how drains go, and the signals that start one.
  void set_drain_options(DrainOptions options) { drain_options_ = std::move(options); }
  // Before serve(): another listener (opened on context 0), served on the same threads while
  // serve() runs. A drain neither closes it nor waits for its connections, which close when
  // serve() returns, and they are not in open_connections().
  void serve_extra(boost::asio::ip::tcp::acceptor acceptor, Handler handler,
                   ServerOptions options = {});

  // Runs every context on a thread of its own (context 0 on the calling thread), each
  // after `on_start(its context)` on that thread, and accepts on `acceptor` until that
  // fails, stop() is called or a drain ends. Returns the accept error; none after stop() or
  // a drain that left no connection; the drain's error otherwise (its message says what was
  // still open, or that a second signal came).
  Error serve(boost::asio::ip::tcp::acceptor acceptor, Handler handler,
              std::function<void(boost::asio::io_context&)> on_start = {},
              ServerOptions options = {});

  // Starts a drain, from any thread, as the first of the drain's signals does.
  void drain();
  // True from the start of a drain on; any thread.
  bool draining() const { return draining_.load(); }
  // Connections of the main listener (and of the drain's own) now open, and the requests
  // they are answering; any thread.
  std::size_t open_connections() const;
  std::size_t requests_in_flight() const;

  // Ends serve() from any thread; connections still open are abandoned.
  void stop();

 private:
  struct Extra {
    boost::asio::ip::tcp::acceptor acceptor;
    std::shared_ptr<const Handler> handler;
    ServerOptions options;
  };

  std::vector<ConnectionSet*> sets(std::vector<std::unique_ptr<ConnectionSet>>& sets);
  void start_drain();
  void open_own_listener();
  void wait_for_signals();
  void end_if_empty();
  void end(Error result);

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  // Per context: the connections that drains wait for, and those of the extra listeners.
  std::vector<std::unique_ptr<ConnectionSet>> served_;
  std::vector<std::unique_ptr<ConnectionSet>> extra_sets_;
  std::list<Extra> extras_;
  DrainOptions drain_options_;
  std::atomic<bool> draining_{false};

  // What serve() set up, used on context 0 only.
  std::shared_ptr<const Handler> handler_;
  ServerOptions options_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::ip::tcp::acceptor> own_acceptor_;
  std::unique_ptr<boost::asio::signal_set> signals_;
  std::unique_ptr<boost::asio::steady_timer> deadline_;
  bool drain_started_ = false;
  bool ended_ = false;
  Error result_;
};

}  // namespace platform::http

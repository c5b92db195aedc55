/*
 * Forwards TCP connections between a client and a server and disturbs the replies according to a
 * mode. One thread runs an io_context with the accept loop and, for each connection that reaches
 * the server, two coroutines sharing a Link: to_server copies straight through, while to_client
 * applies delays, stalls and cuts. The mode and the number of cuts left are plain fields because
 * apply() posts changes to that thread; the counters are atomic since callers read them from other
 * threads.
 */
#include "tests/support/tcp_proxy.h"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <thread>

namespace testing_support {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Both sockets of one proxied connection; either side's end closes both.
struct Link {
  explicit Link(tcp::socket c) : client(std::move(c)), server(client.get_executor()) {}
  // Closing makes the other direction's pending read or write end with an error, so that coroutine
  // finishes too. The flag lets it tell this close from one made by the client.
  void close() {
    closed = true;
    boost::system::error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }
  tcp::socket client;
  tcp::socket server;
  bool closed = false;
};

}  // namespace

struct TcpProxy::Impl {
  enum class Mode { pass, delay, stall };

  explicit Impl(int target) : target_port(target) {}

  // Runs `change` on the proxy's thread and returns once it has run: the mode holds for
  // every piece forwarded after the call.
  void apply(std::function<void()> change) {
    // Must be called from another thread: on the proxy's own, the wait would block the very loop
    // that has to run the change.
    std::promise<void> done;
    asio::post(io, [&] {
      change();
      changed.cancel();  // wakes the held pieces to look at the mode again
      done.set_value();
    });
    done.get_future().wait();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(io, serve(std::make_shared<Link>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Link> link) {
    tcp::endpoint target(asio::ip::make_address("127.0.0.1"),
                         static_cast<unsigned short>(target_port));
    auto [ec] = co_await link->server.async_connect(target, use_tuple);
    if (ec) {
      link->close();
      co_return;
    }
    // One direction is spawned and the other awaited here; the shared Link lives until both have
    // ended.
    asio::co_spawn(io, to_server(link), asio::detached);
    co_await to_client(link);
  }

  asio::awaitable<void> to_server(std::shared_ptr<Link> link) {
    std::array<char, 16 * 1024> buffer;
    for (;;) {
      auto [ec, n] = co_await link->client.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec) {
        // On a link already closed, the error comes from the proxy's own close, after a cut or the
        // server's end, and does not count as the client's doing.
        if (!link->closed) ++closed_by_client;
        link->close();
        co_return;
      }
      auto [wec, ignored] =
          co_await asio::async_write(link->server, asio::buffer(buffer.data(), n), use_tuple);
      if (wec) {
        link->close();
        co_return;
      }
    }
  }

  asio::awaitable<void> to_client(std::shared_ptr<Link> link) {
    std::array<char, 16 * 1024> buffer;
    asio::steady_timer pause_timer(io);
    for (;;) {
      auto [ec, n] = co_await link->server.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec) {
        link->close();
        co_return;
      }
      bool waited = false;
      if (mode == Mode::delay) {
        waited = true;
        // The timer belongs to this connection, so a mode change does not shorten a pause already
        // begun. Nothing is read meanwhile; further bytes come as a later piece.
        pause_timer.expires_after(pause);
        co_await pause_timer.async_wait(use_tuple);
      }
      // The loop looks at the mode again after each wake-up, so a second stall() keeps the piece
      // held. A delayed piece is also held here if the mode became stall during its pause.
      while (mode == Mode::stall && !link->closed) {
        waited = true;
        co_await changed.async_wait(use_tuple);
      }
      if (link->closed) co_return;
      if (waited) ++held;
      std::size_t forward = n;
      bool cut = cuts_left > 0;
      if (cut) {
        --cuts_left;
        ++cuts;
        // Half of the piece just read: of 101 bytes, 50 are sent. The link closes after the write,
        // so one connection uses up one cut.
        forward = n / 2;
      }
      auto [wec, ignored] =
          co_await asio::async_write(link->client, asio::buffer(buffer.data(), forward), use_tuple);
      if (wec || cut) {
        link->close();
        co_return;
      }
    }
  }

  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Expires at the far end of time, so waits on it end through cancel(), which leaves the expiry
  // in place for the next wait.
  asio::steady_timer changed{io, asio::steady_timer::time_point::max()};
  int target_port;
  // The mode, read and written on the proxy's thread only.
  Mode mode = Mode::pass;
  std::chrono::milliseconds pause{0};
  int cuts_left = 0;
  std::atomic<int> accepted{0}, closed_by_client{0}, cuts{0}, held{0};
  std::thread thread;
};

TcpProxy::TcpProxy(int target_port) : impl_(std::make_unique<Impl>(target_port)) {
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns as soon as it has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TcpProxy::~TcpProxy() {
  // The thread works on impl_, so it must have ended before that is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

void TcpProxy::pass() {
  impl_->apply([impl = impl_.get()] { impl->mode = Impl::Mode::pass; });
}

void TcpProxy::delay(std::chrono::milliseconds pause) {
  impl_->apply([impl = impl_.get(), pause] {
    impl->mode = Impl::Mode::delay;
    impl->pause = pause;
  });
}

void TcpProxy::stall() {
  impl_->apply([impl = impl_.get()] { impl->mode = Impl::Mode::stall; });
}

void TcpProxy::cut(int connections) {
  impl_->apply([impl = impl_.get(), connections] {
    // Ends a delay or stall, and sets the count instead of adding to it: cut(1) then cut(2) with
    // no reply between leaves 2. A piece released from a stall can take the first cut.
    impl->mode = Impl::Mode::pass;
    impl->cuts_left = connections;
  });
}

int TcpProxy::accepted() const { return impl_->accepted.load(); }
int TcpProxy::closed_by_client() const { return impl_->closed_by_client.load(); }
int TcpProxy::cuts() const { return impl_->cuts.load(); }
int TcpProxy::held() const { return impl_->held.load(); }

}  // namespace testing_support

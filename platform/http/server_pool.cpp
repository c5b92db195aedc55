#include "platform/http/server_pool.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "platform/log/log.h"

namespace platform::http {
namespace asio = boost::asio;
using asio::ip::tcp;

ServerPool::ServerPool(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  contexts_.reserve(threads);
  // One thread runs each context: the hint lets Asio keep its own posts thread-private.
  for (unsigned i = 0; i < threads; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
}

ServerPool::~ServerPool() {
  // In order: the accept loop on context 0 may hold a socket of another context, not the
  // other way round.
  for (auto& ctx : contexts_) ctx.reset();
}

Error ServerPool::serve(tcp::acceptor acceptor, Handler handler,
                        std::function<void(asio::io_context&)> on_start, ServerOptions options) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  std::vector<asio::any_io_executor> targets;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle_ok;
  for (auto& ctx : contexts_) {
    targets.push_back(ctx->get_executor());
    idle_ok.push_back(asio::make_work_guard(*ctx));  // a context without connections waits
  }
  Error result;
  // The loop owns what it uses: after stop() it stays suspended until context 0 goes.
  asio::co_spawn(
      *contexts_[0],
      [this, &result, acceptor = std::move(acceptor), shared, targets,
       options]() mutable -> asio::awaitable<void> {
        result = co_await accept_loop(acceptor, std::move(shared), std::move(targets), options);
        stop();
      },
      asio::detached);
  auto run = [&](asio::io_context& ctx) {
    if (on_start) on_start(ctx);
    // The log lines of what one turn of the loop finished go out in one write.
    log::batch_lines_on_this_thread([&ctx] { asio::post(ctx, [] { log::flush(); }); });
    run_context(ctx);
    log::batch_lines_on_this_thread(nullptr);
  };
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < size(); ++i) workers.emplace_back(run, std::ref(*contexts_[i]));
  run(*contexts_[0]);
  for (auto& t : workers) t.join();
  return result;
}

void ServerPool::stop() {
  for (auto& ctx : contexts_) ctx->stop();
}

}  // namespace platform::http

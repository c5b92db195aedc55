#include "platform/http/server_pool.h"

#include <pthread.h>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <string>
#include <thread>

#include "platform/log/log.h"

namespace platform::http {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// "1 connection", "2 connections".
std::string counted(std::size_t n, std::string_view thing) {
  return std::to_string(n) + " " + std::string(thing) + (n == 1 ? "" : "s");
}

}  // namespace

ServerPool::ServerPool(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  contexts_.reserve(threads);
  // One thread runs each context: the hint lets Asio keep its own posts thread-private.
  for (unsigned i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    served_.push_back(std::make_unique<ConnectionSet>(contexts_[i]->get_executor()));
    extra_sets_.push_back(std::make_unique<ConnectionSet>(contexts_[i]->get_executor()));
  }
}

ServerPool::~ServerPool() {
  // Connections that end with their context must not wake a drain on a context gone.
  for (auto& set : served_) set->on_close(nullptr);
  signals_.reset();
  deadline_.reset();
  acceptor_.reset();
  own_acceptor_.reset();
  extras_.clear();
  // In order: the accept loop on context 0 may hold a socket of another context, not the
  // other way round.
  for (auto& ctx : contexts_) ctx.reset();
}

std::vector<ConnectionSet*> ServerPool::sets(std::vector<std::unique_ptr<ConnectionSet>>& sets) {
  std::vector<ConnectionSet*> out;
  for (auto& set : sets) out.push_back(set.get());
  return out;
}

void ServerPool::serve_extra(tcp::acceptor acceptor, Handler handler, ServerOptions options) {
  extras_.push_back(
      {std::move(acceptor), std::make_shared<const Handler>(std::move(handler)), options});
}

Error ServerPool::serve(tcp::acceptor acceptor, Handler handler,
                        std::function<void(asio::io_context&)> on_start, ServerOptions options) {
  handler_ = std::make_shared<const Handler>(std::move(handler));
  options_ = options;
  acceptor_.emplace(std::move(acceptor));
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle_ok;
  for (auto& ctx : contexts_) {
    idle_ok.push_back(asio::make_work_guard(*ctx));  // a context without connections waits
  }
  for (auto& set : served_) {
    // The connection that leaves none behind ends the drain.
    set->on_close([this] {
      if (draining_) asio::post(*contexts_[0], [this] { end_if_empty(); });
    });
  }
  // The loops use what the pool owns: after stop() they stay suspended until context 0 goes.
  asio::co_spawn(
      *contexts_[0],
      [this]() -> asio::awaitable<void> {
        Error failed = co_await accept_loop(*acceptor_, handler_, sets(served_), options_);
        if (drain_started_) co_return;  // the drain closed the listener
        result_ = failed;
        stop();
      },
      asio::detached);
  for (Extra& extra : extras_) {
    asio::co_spawn(
        extra.acceptor.get_executor(),
        [this, &extra]() -> asio::awaitable<void> {
          Error failed =
              co_await accept_loop(extra.acceptor, extra.handler, sets(extra_sets_), extra.options);
          if (!ended_) log::printf("http: {}", failed.message());
        },
        asio::detached);
  }
  if (!drain_options_.signals.empty()) {
    signals_ = std::make_unique<asio::signal_set>(*contexts_[0]);
    for (int signal : drain_options_.signals) signals_->add(signal);
    wait_for_signals();
  }
  auto run = [&](asio::io_context& ctx) {
    if (on_start) on_start(ctx);
    // The log lines of what one turn of the loop finished go out in one write.
    log::batch_lines_on_this_thread([&ctx] { asio::post(ctx, [] { log::flush(); }); });
    run_context(ctx);
    log::batch_lines_on_this_thread(nullptr);
  };
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < size(); ++i) {
    workers.emplace_back(run, std::ref(*contexts_[i]));
    // So that top -H and the like tell the serving threads apart; the first is the main
    // thread, whose name stays the process's.
    const std::string name = "zenfa-serve-" + std::to_string(i);
    pthread_setname_np(workers.back().native_handle(), name.c_str());
  }
  run(*contexts_[0]);
  for (auto& t : workers) t.join();
  return result_;
}

void ServerPool::stop() {
  for (auto& ctx : contexts_) ctx->stop();
}

std::size_t ServerPool::open_connections() const {
  std::size_t n = 0;
  for (const auto& set : served_) n += set->connections();
  return n;
}

std::size_t ServerPool::requests_in_flight() const {
  std::size_t n = 0;
  for (const auto& set : served_) n += set->requests();
  return n;
}

void ServerPool::drain() {
  if (draining_.exchange(true)) return;
  asio::post(*contexts_[0], [this] { start_drain(); });
}

void ServerPool::wait_for_signals() {
  signals_->async_wait([this](error_code ec, int) {
    if (ec) return;
    if (draining_) {
      end(Error(make_error_code(boost::system::errc::interrupted),
                "second signal: exiting at once"));
      return;
    }
    drain();
    wait_for_signals();
  });
}

void ServerPool::start_drain() {
  if (ended_) return;  // a second signal came first
  drain_started_ = true;
  if (drain_options_.on_start) drain_options_.on_start();
  std::size_t open = open_connections();  // before any of them closes
  // Each thread closes its idle connections before it can see one of the listener opened
  // next (posts run in order), whose connections must not pass for idle before their
  // first request.
  for (auto& set : served_) asio::post(set->executor(), [set = set.get()] { set->drain(); });
  if (drain_options_.on_own_address) open_own_listener();
  error_code ignored;
  acceptor_->close(ignored);
  log::printf("drain started: listener closed, {} open", counted(open, "connection"));
  deadline_ = std::make_unique<asio::steady_timer>(*contexts_[0], drain_options_.timeout);
  deadline_->async_wait([this](error_code ec) {
    if (ec || ended_) return;
    std::size_t open = open_connections();
    if (open == 0) {
      end(Error());
      return;
    }
    end(Error(make_error_code(boost::system::errc::timed_out),
              "drain timed out after " + std::to_string(drain_options_.timeout.count()) +
                  " s: " + counted(open, "connection") + " still open, " +
                  counted(requests_in_flight(), "request") + " in flight"));
  });
  end_if_empty();
}

void ServerPool::open_own_listener() {
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  tcp::acceptor acceptor(*contexts_[0]);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::printf("drain: listen tcp 127.0.0.1:0: {}", ec.message());
    return;
  }
  own_acceptor_.emplace(std::move(acceptor));
  drain_options_.on_own_address(format_address(own_acceptor_->local_endpoint(ec)));
  asio::co_spawn(
      *contexts_[0],
      [this]() -> asio::awaitable<void> {
        co_await accept_loop(*own_acceptor_, handler_, sets(served_), options_);
      },
      asio::detached);
}

void ServerPool::end_if_empty() {
  if (drain_started_ && !ended_ && open_connections() == 0) end(Error());
}

void ServerPool::end(Error result) {
  if (ended_) return;
  ended_ = true;
  result_ = std::move(result);
  if (!result_) log::write("drain finished");
  error_code ignored;
  if (deadline_) deadline_->cancel();
  if (own_acceptor_) own_acceptor_->close(ignored);
  acceptor_->close(ignored);
  for (Extra& extra : extras_) extra.acceptor.close(ignored);
  for (unsigned i = 0; i < size(); ++i) {
    asio::post(*contexts_[i], [this, i] {
      served_[i]->close_all();
      extra_sets_[i]->close_all();
      contexts_[i]->stop();
    });
  }
}

}  // namespace platform::http

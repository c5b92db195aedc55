// The gateway's entry point: configuration, TLS material and store check, the start line,
// the routes, then serving until the listener fails.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <csignal>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "cmd/zenfa/version.h"
#include "internal/common/env.h"
#include "internal/localdb/localdb.h"
#include "internal/quillstead/website.h"
#include "internal/zenfa/admin.h"
#include "internal/zenfa/application.h"
#include "internal/zenfa/metrics.h"
#include "internal/zenfa/router.h"
#include "platform/http/connection_pool.h"
#include "platform/http/listen.h"
#include "platform/http/server.h"
#include "platform/http/server_pool.h"
#include "platform/log/log.h"

namespace {

// Every connection holds a descriptor, and the usual soft limit of 1,024 would lock clients
// out long before memory runs short: raise it to the hard limit, as Go's runtime does.
void raise_open_files_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The format of every line the process writes; an invalid value is reported in the text
// format, the only one known to be wanted.
void set_log_format() {
  const char* name = "ZENFA_LOG_FORMAT";
  std::string value = common::get_env(name);
  if (value.empty() || value == "text") return;
  if (value != "json") {
    zenfa::fatal(fmt::format("invalid {} value \"{}\": want \"text\" or \"json\"", name, value));
  }
  platform::log::set_format(platform::log::Format::json);
}

std::chrono::seconds seconds_setting(const char* name, std::chrono::seconds fallback) {
  auto value = common::seconds_from_env(name, fallback);
  if (!value) {
    zenfa::fatal(fmt::format("invalid {} value \"{}\": want a whole number of seconds", name,
                             common::get_env(name)));
  }
  return *value;
}

// The reuse of upstream connections; an invalid value ends the process like the others.
platform::http::PoolOptions upstream_pool_settings() {
  platform::http::PoolOptions pool;
  const char* keep_alive = "ZENFA_UPSTREAM_KEEPALIVE";
  auto on = common::on_off_from_env(keep_alive, common::DefaultUpstreamKeepAlive);
  if (!on) {
    zenfa::fatal(fmt::format("invalid {} value \"{}\": want \"on\" or \"off\"", keep_alive,
                             common::get_env(keep_alive)));
  }
  pool.keep_alive = *on;
  const char* max_idle = "ZENFA_UPSTREAM_MAX_IDLE";
  auto count = common::count_from_env(max_idle, common::DefaultUpstreamMaxIdle);
  if (!count) {
    zenfa::fatal(fmt::format("invalid {} value \"{}\": want a whole number", max_idle,
                             common::get_env(max_idle)));
  }
  pool.max_idle = *count;
  pool.idle_timeout =
      seconds_setting("ZENFA_UPSTREAM_IDLE_TIMEOUT", common::DefaultUpstreamIdleTimeout);
  return pool;
}

// The upstream connection pools of the serving threads, for the idle-connections gauge.
class UpstreamPools {
 public:
  void add(platform::http::ConnectionPool& pool) {
    std::lock_guard lock(mutex_);
    pools_.push_back(&pool);
  }
  std::size_t idle() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (platform::http::ConnectionPool* pool : pools_) n += pool->counters().idle;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<platform::http::ConnectionPool*> pools_;
};

}  // namespace

int main() {
  // Before anything can write a line, so that every line follows the setting.
  set_log_format();
  // A peer that closes early must not end the process through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_files_limit();
  try {
    platform::http::ServerOptions options;
    options.header_timeout = seconds_setting("ZENFA_HEADER_TIMEOUT", common::DefaultHeaderTimeout);
    options.idle_timeout = seconds_setting("ZENFA_IDLE_TIMEOUT", common::DefaultIdleTimeout);
    platform::http::PoolOptions upstream_pool = upstream_pool_settings();
    // The admin listener (health, readiness, metrics) exists only when asked for; nothing
    // is counted without it.
    const std::string admin_listen = common::get_env("ZENFA_ADMIN_LISTEN");
    zenfa::Application app = zenfa::InitApplication(zenfa_build::version);
    app.upstream_pool = upstream_pool;
    std::unique_ptr<zenfa::GatewayMetrics> metrics;
    auto upstream_pools = std::make_shared<UpstreamPools>();
    if (!admin_listen.empty()) {
      metrics = std::make_unique<zenfa::GatewayMetrics>(zenfa_build::version);
      app.metrics = metrics.get();
      quillstead::observe_saves([m = metrics.get()](quillstead::SaveOutcome outcome, int retries) {
        m->website_saved(outcome, retries);
      });
      metrics->set_upstream_idle([upstream_pools] { return upstream_pools->idle(); });
    }

    std::string listen = common::listen_address();
    platform::log::printf("Vantorix Zenfa Server is running at {}\u2026", listen);

    zenfa::Router router = zenfa::NewRouter(app);
    platform::http::Handler handler = router.NewHandler();

    // A context per core, each with its own store client: a request and its store
    // commands complete on the thread that accepted it, as in nginx's workers.
    platform::http::ServerPool pool;
    auto acceptor = platform::http::listen(pool.context(0).get_executor(), listen);
    if (!acceptor) zenfa::fatal(acceptor.error().message());
    std::optional<boost::asio::ip::tcp::acceptor> admin;
    if (metrics) {
      auto opened = platform::http::listen(pool.context(0).get_executor(), admin_listen);
      if (!opened) zenfa::fatal(opened.error().message());
      admin.emplace(std::move(*opened));
      platform::log::printf("Admin listener (health, readiness, metrics) at {}", admin_listen);
      zenfa::AdminOptions admin_options;
      admin_options.metrics = metrics.get();
      auto admin_handler =
          std::make_shared<const platform::http::Handler>(zenfa::admin_handler(admin_options));
      boost::asio::co_spawn(pool.context(0),
                            platform::http::accept_loop(*admin, admin_handler,
                                                        {pool.context(0).get_executor()}, options),
                            boost::asio::detached);
    }
    const unsigned threads = pool.size();
    platform::redis::CommandObserver store_observer;
    if (metrics) store_observer = metrics->store_observer();
    platform::Error failed = pool.serve(
        std::move(*acceptor), std::move(handler),
        [threads, store_observer, upstream_pools](boost::asio::io_context& ctx) {
          localdb::bind_thread(ctx.get_executor(), threads, store_observer);
          upstream_pools->add(platform::http::ConnectionPool::of(ctx.get_executor()));
        },
        options);
    zenfa::fatal(failed.message());
  } catch (const std::exception& e) {
    zenfa::fatal(e.what());
  }
}

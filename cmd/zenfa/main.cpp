// The gateway's entry point: configuration, TLS material and store check, the start line,
// the routes, then serving until the listener fails or a signal drains the gateway.
#include <sys/resource.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "cmd/zenfa/version.h"
#include "internal/common/env.h"
#include "internal/localdb/localdb.h"
#include "internal/quillstead/website.h"
#include "internal/zenfa/access_key_cache.h"
#include "internal/zenfa/admin.h"
#include "internal/zenfa/application.h"
#include "internal/zenfa/metrics.h"
#include "internal/zenfa/own_address.h"
#include "internal/zenfa/router.h"
#include "platform/cpu/usable_cpus.h"
#include "platform/http/connection_pool.h"
#include "platform/http/listen.h"
#include "platform/http/server.h"
#include "platform/http/server_pool.h"
#include "platform/log/log.h"
#include "platform/systemd/notify.h"

// AddressSanitizer builds (gcc says so with __SANITIZE_ADDRESS__, clang with __has_feature).
#if defined(__SANITIZE_ADDRESS__)
#define ZENFA_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZENFA_LEAK_CHECK 1
#endif
#endif
#ifdef ZENFA_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

// jemalloc's settings, read when it starts (other allocators ignore the name). Freed pages go
// back to the system from jemalloc's own background threads rather than from the thread that
// frees them, and blocks of 8 MiB and more are kept with the others instead of in an arena
// that gives them back at once: freeing the buffers of a 64 MB reply filter otherwise held
// its serving thread for ten milliseconds and more in madvise, which every other connection
// of that thread waited for (bench/heavy_load.sh).
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,oversize_threshold:0";
}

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

std::size_t bytes_setting(const char* name, std::uint64_t fallback) {
  auto value = common::bytes_from_env(name, fallback);
  if (!value || *value > std::numeric_limits<std::size_t>::max()) {
    zenfa::fatal(fmt::format("invalid {} value \"{}\": want a whole number of bytes from 1", name,
                             common::get_env(name)));
  }
  return static_cast<std::size_t>(*value);
}

// The serving threads: ZENFA_THREADS, or one per CPU the process may use.
unsigned threads_setting() {
  const char* name = "ZENFA_THREADS";
  const std::string value = common::get_env(name);
  if (value.empty()) return platform::cpu::usable_cpus();
  unsigned n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 1024) {
    zenfa::fatal(
        fmt::format("invalid {} value \"{}\": want a whole number from 1 to 1024", name, value));
  }
  return n;
}

// Whether the access key is held in memory (ZENFA_AUTH_CACHE).
bool auth_cache_setting() {
  const char* name = "ZENFA_AUTH_CACHE";
  auto on = common::on_off_from_env(name, common::DefaultAuthCache);
  if (!on) {
    zenfa::fatal(fmt::format("invalid {} value \"{}\": want \"on\" or \"off\"", name,
                             common::get_env(name)));
  }
  return *on;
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
    platform::http::DrainOptions drain;
    drain.signals = {SIGTERM, SIGINT};
    drain.timeout = seconds_setting("ZENFA_DRAIN_TIMEOUT", common::DefaultDrainTimeout);
    // The write-back of a component assignment reaches us after our listener has closed.
    drain.on_own_address = [](const std::string& address) { zenfa::use_own_address(address); };
    drain.on_start = [] { platform::systemd::notify_stopping(); };
    const unsigned serving_threads = threads_setting();
    const bool auth_cache = auth_cache_setting();
    platform::http::PoolOptions upstream_pool = upstream_pool_settings();
    const std::size_t max_json_body =
        bytes_setting("ZENFA_MAX_JSON_BODY", common::DefaultMaxJSONBody);
    const std::size_t max_filtered_reply =
        bytes_setting("ZENFA_MAX_FILTERED_REPLY", common::DefaultMaxFilteredReply);
    // The admin listener (health, readiness, metrics) exists only when asked for; nothing
    // is counted without it.
    const std::string admin_listen = common::get_env("ZENFA_ADMIN_LISTEN");
    zenfa::Application app = zenfa::InitApplication(zenfa_build::version);
    app.upstream_pool = upstream_pool;
    app.max_json_body = max_json_body;
    app.max_filtered_reply = max_filtered_reply;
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
    if (auth_cache) {
      if (metrics) metrics->count_auth_cache();
      // Never destroyed: the tracking's thread tells it of changes until the process ends.
      app.auth_cache = new zenfa::AccessKeyCache(metrics.get());
      localdb::track({std::string(zenfa::AccessKeyCache::kHash)},
                     app.auth_cache->tracking_events());
    }

    std::string listen = common::listen_address();
    platform::log::printf("Vantorix Zenfa Server is running at {}\u2026", listen);

    zenfa::Router router = zenfa::NewRouter(app);
    platform::http::Handler handler = router.NewHandler();

    // A context per core, each with its own store client: a request and its store
    // commands complete on the thread that accepted it, as in nginx's workers.
    platform::http::ServerPool pool(serving_threads);
    auto acceptor = platform::http::listen(pool.context(0).get_executor(), listen);
    if (!acceptor) zenfa::fatal(acceptor.error().message());
    if (metrics) {
      auto admin = platform::http::listen(pool.context(0).get_executor(), admin_listen);
      if (!admin) zenfa::fatal(admin.error().message());
      platform::log::printf("Admin listener (health, readiness, metrics) at {}", admin_listen);
      metrics->set_server_gauges({[&pool] { return pool.open_connections(); },
                                  [&pool] { return pool.requests_in_flight(); }});
      zenfa::AdminOptions admin_options;
      admin_options.metrics = metrics.get();
      admin_options.draining = [&pool] { return pool.draining(); };
      // Not drained: readiness and metrics answer until the process ends.
      pool.serve_extra(std::move(*admin), zenfa::admin_handler(std::move(admin_options)), options);
    }
    const unsigned threads = pool.size();
    platform::redis::CommandObserver store_observer;
    if (metrics) store_observer = metrics->store_observer();
    pool.set_drain_options(std::move(drain));
    // Every listener is open: a service manager waiting for us may send traffic now.
    platform::systemd::notify_ready();
    platform::Error failed = pool.serve(
        std::move(*acceptor), std::move(handler),
        [threads, store_observer, upstream_pools](boost::asio::io_context& ctx) {
          localdb::bind_thread(ctx.get_executor(), threads, store_observer);
          upstream_pools->add(platform::http::ConnectionPool::of(ctx.get_executor()));
        },
        options);
    if (failed) zenfa::fatal(failed.message());
    // Drained: nothing is left to finish, and taking the threads' stores and connections
    // apart would only add ways to fail on the way out.
    platform::log::flush();
#ifdef ZENFA_LEAK_CHECK
    // _Exit skips LeakSanitizer's check at exit; without this a drained sanitizer build
    // would never report a leak. A leak ends the process here with the report and status.
    __lsan_do_leak_check();
#endif
    std::_Exit(0);
  } catch (const std::exception& e) {
    zenfa::fatal(e.what());
  }
}

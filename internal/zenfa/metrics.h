// The gateway's Prometheus metrics: the families a scrape of the admin listener shows, and
// the small functions that the request path, the transport, the store client and the saves
// call to count. Counting takes no lock shared between threads (platform/metrics keeps a
// shard per thread). No label carries a value from the client: routes by name, "none" for
// a request no route took, methods outside the common ones as "other".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/quillstead/website.h"
#include "platform/http/transport.h"
#include "platform/metrics/registry.h"
#include "platform/redis/config.h"

namespace zenfa {

// Why a request was refused before it was forwarded.
enum class AuthRefusal { missing_header, malformed_header, wrong_token, store_error };

class GatewayMetrics {
 public:
  // Open client connections and requests in flight, read at each scrape.
  struct ServerGauges {
    std::function<std::size_t()> open_connections;
    std::function<std::size_t()> requests_in_flight;
  };

  // Registers every family, the build information and the process metrics.
  explicit GatewayMetrics(std::string_view version);

  // One request served: `route` is the matched route's name, or empty for none.
  void request(std::string_view route, std::string_view method, unsigned status,
               std::chrono::steady_clock::duration took) const;
  void auth_refused(AuthRefusal why) const;

  // The access key cache's families, registered (before serving) only when the cache is on:
  // without it the scrape has none of them.
  void count_auth_cache();
  // Only once count_auth_cache() was called.
  void auth_cache_hit() const;
  void auth_cache_miss() const;
  void auth_cache_flushed(std::string_view reason) const;
  void website_saved(quillstead::SaveOutcome outcome, int retries) const;

  // The events the upstream transport reports, counted here.
  std::shared_ptr<const platform::http::TransportEvents> upstream_events() const;
  // The observer the store clients report their commands to.
  platform::redis::CommandObserver store_observer() const;

  // Idle upstream connections now: `idle` is called at each scrape.
  void set_upstream_idle(std::function<std::size_t()> idle);
  void set_server_gauges(ServerGauges gauges);

  // The text of a scrape (Prometheus text format 0.0.4).
  std::string scrape() const { return registry_.scrape(); }

 private:
  platform::metrics::Registry registry_;
  platform::metrics::Counter requests_;
  platform::metrics::Histogram request_duration_;
  platform::metrics::Counter upstream_requests_;
  platform::metrics::Histogram upstream_duration_;
  platform::metrics::Counter upstream_opened_;
  platform::metrics::Counter upstream_reused_;
  platform::metrics::Counter upstream_resumed_;
  platform::metrics::Counter store_commands_;
  platform::metrics::Histogram store_duration_;
  platform::metrics::Counter website_saves_;
  platform::metrics::Counter website_save_retries_;
  platform::metrics::Counter auth_refusals_;
  std::optional<platform::metrics::Counter> auth_cache_hits_;
  std::optional<platform::metrics::Counter> auth_cache_misses_;
  std::optional<platform::metrics::Counter> auth_cache_flushes_;
  std::function<std::size_t()> upstream_idle_;
  ServerGauges server_;
};

}  // namespace zenfa

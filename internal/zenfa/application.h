// The process-wide settings of the gateway: the upstream's base URL and the TLS and
// connection settings for reaching it. Built once at start-up, read-only afterwards.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/localdb/localdb.h"
#include "platform/http/connection_pool.h"
#include "platform/tls/client_context.h"
#include "platform/url/url.h"

namespace zenfa {

class AccessKeyCache;
class GatewayMetrics;
class HostsFile;

// The store client of the calling I/O thread (each thread has its own).
using StoreClient = platform::redis::Client& (*)();

struct Application {
  platform::url::URL url;  // the upstream base URL
  // Present only when a CA bundle or a client key pair is configured.
  std::optional<platform::tls::ClientConfig> urlTlsConfig;
  // The TLS client context built from urlTlsConfig (or the defaults: system trust
  // store, no client certificate), shared by every upstream connection.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
  // Reuse of upstream connections (ZENFA_UPSTREAM_*), read at start-up like the rest.
  platform::http::PoolOptions upstream_pool;
  // The largest JSON request body the hooks read (a larger one is refused with 413), and
  // the largest reply body, after inflating, read to filter it or for a hook.
  std::size_t max_json_body = 10 << 20;
  std::size_t max_filtered_reply = 64 << 20;
  // Where handlers and the records' decode hooks get the store client from.
  StoreClient store = &localdb::DB;
  // Counting for the admin listener's /metrics; null when there is no admin listener.
  const GatewayMetrics* metrics = nullptr;
  // The access key held in memory (ZENFA_AUTH_CACHE=on); null when off.
  AccessKeyCache* auth_cache = nullptr;
  // This machine's hosts file (system_hosts_file()), for the upstream address check: read
  // by InitApplication, before serving.
  const HostsFile* hosts = nullptr;
};

// Builds the Application from the environment, loads the TLS material and checks the
// store. Returns a complete Application or ends the process with a fatal log line.
Application InitApplication(std::string_view version);

// Writes `message` as one log line and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace zenfa

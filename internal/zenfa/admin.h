// The admin listener's handler, for operators and their tools: liveness (/healthz),
// readiness (/readyz) and the Prometheus metrics (/metrics). It asks for no bearer token and
// serves none of the gateway's routes, so it belongs on a private address.
#pragma once

#include <chrono>
#include <functional>

#include "internal/zenfa/application.h"
#include "platform/http/server.h"

namespace zenfa {

class GatewayMetrics;

struct AdminOptions {
  const GatewayMetrics* metrics = nullptr;
  StoreClient store = &localdb::DB;
  // True once the gateway drains: it is then not ready.
  std::function<bool()> draining;
  // How long /readyz waits for the store's PING.
  std::chrono::milliseconds ready_timeout{1000};
};

// GET /healthz: 200 "ok" while the process serves. GET /readyz: 200 "ok" when the store
// answers PING in time and the gateway is not draining, else 503 with one line ("store:
// <error>", "draining"). GET /metrics: the text format 0.0.4. Another path: 404; another
// method on these paths: 405.
platform::http::Handler admin_handler(AdminOptions options);

}  // namespace zenfa

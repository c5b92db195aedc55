/*
 * Turns events from the request path, the upstream transport, the store client and website saves
 * into counters and histograms. The constructor registers the families apart from the access key
 * cache's, which count_auth_cache adds later. Counters move when an event is reported, whereas the
 * computed gauges run their callbacks at scrape time and read the functions given to the setters.
 * The gauges and the handed-out callbacks hold a plain pointer to this object, so it must stay at
 * one address and outlive whoever calls them.
 */
#include "internal/zenfa/metrics.h"

#include <array>
#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/metrics/process_metrics.h"

namespace zenfa {
namespace {

namespace metrics = platform::metrics;
using Clock = std::chrono::steady_clock;

// From 1 ms to 10 s: a request through the gateway takes a few milliseconds on a near
// upstream, and seconds only when something waits.
const std::vector<double> kRequestBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                            0.25,  0.5,    1,     2.5,  5,     10};
// A store command takes tens of microseconds on a near store.
const std::vector<double> kStoreBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                          0.01,   0.025,   0.05,   0.1,   0.25,   1};

// A family the code registers wrongly is a programming error that start-up reports.
void must(const platform::Error& e) {
  // An empty error tests false and passes. Otherwise the exception leaves the GatewayMetrics
  // constructor, so no half-registered object exists.
  if (e) throw std::runtime_error("metrics: " + e.message());
}

// Keeps the fraction, in the unit of the bucket bounds: 2500 microseconds gives 0.0025.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The methods that label as themselves; anything else a client sends is "other".
std::string_view method_label(std::string_view method) {
  // The match is exact and case-sensitive, so "get" becomes "other". The result views one of these
  // literals rather than the argument, so it stays valid after the request's own text is gone.
  static constexpr std::array<std::string_view, 9> kKnown = {
      "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "TRACE"};
  for (std::string_view known : kKnown) {
    if (method == known) return known;
  }
  return "other";
}

// A status as its digits, without an allocation.
struct StatusText {
  // Ten characters hold the largest 32-bit unsigned value, 4294967295. Status 404 fills three of
  // them and size becomes 3; a failed conversion would leave an empty label.
  explicit StatusText(unsigned status) {
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), status);
    size = ec == std::errc() ? static_cast<std::size_t>(end - digits.data()) : 0;
  }
  // The view points into this object, so the StatusText must be a named local that lives until the
  // counter call returns.
  std::string_view view() const { return {digits.data(), size}; }
  std::array<char, 10> digits{};
  std::size_t size = 0;
};

// The switch has no default, which lets a compiler warn when an enumerator is added without a
// label. The return after it covers values outside the enumeration.
std::string_view refusal_label(AuthRefusal why) {
  switch (why) {
    case AuthRefusal::missing_header:
      return "missing_header";
    case AuthRefusal::malformed_header:
      return "malformed_header";
    case AuthRefusal::wrong_token:
      return "wrong_token";
    case AuthRefusal::store_error:
      return "store_error";
  }
  return "other";
}

// An outcome outside the enumeration is counted as a failure, so it adds no label value beyond the
// three named in the family's help text.
std::string_view save_label(quillstead::SaveOutcome outcome) {
  switch (outcome) {
    case quillstead::SaveOutcome::written:
      return "written";
    case quillstead::SaveOutcome::stale_version:
      return "stale_version";
    case quillstead::SaveOutcome::failed:
      return "failed";
  }
  return "failed";
}

// A nil reply has its own label, so a lookup that finds nothing does not raise the error count.
std::string_view result_label(platform::redis::CommandResult result) {
  switch (result) {
    case platform::redis::CommandResult::ok:
      return "ok";
    case platform::redis::CommandResult::nil:
      return "nil";
    case platform::redis::CommandResult::error:
      return "error";
  }
  return "error";
}

}  // namespace

// Members are initialised in the order the class declares them, so registry_ must stay declared
// ahead of the handles obtained from it. The label names listed here fix the order in which later
// add and observe calls pass their values.
GatewayMetrics::GatewayMetrics(std::string_view version)
    : requests_(registry_
                    .counter("zenfa_http_requests_total",
                             "Requests served, by route name, method and status code.",
                             {"route", "method", "code"})
                    .value()),
      request_duration_(registry_
                            .histogram("zenfa_http_request_duration_seconds",
                                       "Time from a request's head to the end of its reply.",
                                       {"route"}, kRequestBounds)
                            .value()),
      upstream_requests_(registry_
                             .counter("zenfa_upstream_requests_total",
                                      "Requests sent to the upstream, by status code or, when "
                                      "no reply came, by the kind of failure.",
                                      {"outcome"})
                             .value()),
      upstream_duration_(registry_
                             .histogram("zenfa_upstream_request_duration_seconds",
                                        "Time from sending a request to the upstream to the "
                                        "head of its reply.",
                                        {}, kRequestBounds)
                             .value()),
      upstream_opened_(registry_
                           .counter("zenfa_upstream_connections_opened_total",
                                    "New connections to the upstream.", {})
                           .value()),
      upstream_reused_(registry_
                           .counter("zenfa_upstream_connections_reused_total",
                                    "Requests sent on an idle upstream connection.", {})
                           .value()),
      upstream_resumed_(registry_
                            .counter("zenfa_upstream_connections_resumed_total",
                                     "New upstream TLS connections that resumed a session.", {})
                            .value()),
      store_commands_(registry_
                          .counter("zenfa_store_commands_total",
                                   "Store commands, by command and result (ok, nil, error).",
                                   {"command", "result"})
                          .value()),
      store_duration_(registry_
                          .histogram("zenfa_store_command_duration_seconds",
                                     "Time of a store command, retries included.", {"command"},
                                     kStoreBounds)
                          .value()),
      website_saves_(registry_
                         .counter("zenfa_website_saves_total",
                                  "Website records saved to the store, by outcome (written, "
                                  "stale_version, failed).",
                                  {"outcome"})
                         .value()),
      website_save_retries_(registry_
                                .counter("zenfa_website_save_retries_total",
                                         "Save attempts beyond the first, after a concurrent "
                                         "change of the record.",
                                         {})
                                .value()),
      auth_refusals_(registry_
                         .counter("zenfa_auth_refusals_total",
                                  "Requests refused by authentication, by reason.", {"reason"})
                         .value()) {
  // The function is looked up through this on each scrape, so one set after construction is picked
  // up; until then the gauge shows 0.
  must(registry_.computed_gauge(
      "zenfa_upstream_connections_idle", "Idle upstream connections now.", {}, [this] {
        return std::vector<metrics::Sample>{
            {{}, upstream_idle_ ? static_cast<double>(upstream_idle_()) : 0}};
      }));
  must(registry_.computed_gauge(
      "zenfa_http_connections_open", "Open client connections.", {}, [this] {
        const auto& count = server_.open_connections;
        return std::vector<metrics::Sample>{{{}, count ? static_cast<double>(count()) : 0}};
      }));
  must(registry_.computed_gauge(
      "zenfa_http_requests_in_flight", "Requests being served now.", {}, [this] {
        const auto& count = server_.requests_in_flight;
        return std::vector<metrics::Sample>{{{}, count ? static_cast<double>(count()) : 0}};
      }));
  // The version is copied into the callback because the string_view argument may not outlive the
  // constructor, while scrapes come later.
  must(registry_.computed_gauge("zenfa_build_info", "The gateway's version; always 1.", {"version"},
                                [v = std::string(version)] {
                                  return std::vector<metrics::Sample>{{{v}, 1}};
                                }));
  must(metrics::add_process_metrics(registry_));
}

// The counter carries route, method and code, but the histogram only the route, which keeps its
// number of bucket series small.
void GatewayMetrics::request(std::string_view route, std::string_view method, unsigned status,
                             Clock::duration took) const {
  // Only a request without a route has its method folded: an empty route with method "PROPFIND"
  // and status 404 counts under "none", "other", "404". With a named route the method is recorded
  // as passed in.
  if (route.empty()) {
    route = "none";
    method = method_label(method);
  }
  StatusText code(status);
  requests_.add({route, method, code.view()});
  request_duration_.observe({route}, seconds(took));
}

void GatewayMetrics::auth_refused(AuthRefusal why) const {
  auth_refusals_.add({refusal_label(why)});
}

// Fills the three optional counters. The hit, miss and flush methods dereference them without a
// check, so calling one of those first is undefined behaviour.
void GatewayMetrics::count_auth_cache() {
  auth_cache_hits_ = registry_
                         .counter("zenfa_auth_cache_hits_total",
                                  "Requests whose token was the access key held in memory, "
                                  "accepted without a store command.",
                                  {})
                         .value();
  auth_cache_misses_ = registry_
                           .counter("zenfa_auth_cache_misses_total",
                                    "Requests whose token was checked against the store: no "
                                    "key was held, or the token was another.",
                                    {})
                           .value();
  auth_cache_flushes_ = registry_
                            .counter("zenfa_auth_cache_flushes_total",
                                     "Times the held access key was dropped, by reason "
                                     "(invalidation, tracking_lost, store_error).",
                                     {"reason"})
                            .value();
}

void GatewayMetrics::auth_cache_hit() const { auth_cache_hits_->add({}); }

void GatewayMetrics::auth_cache_miss() const { auth_cache_misses_->add({}); }

// The reason becomes the label value unchanged and each distinct text makes its own series, so
// callers should keep to the few fixed words in the help text.
void GatewayMetrics::auth_cache_flushed(std::string_view reason) const {
  auth_cache_flushes_->add({reason});
}

// Each call counts one save, and retries are added whatever the outcome: written with 2 retries
// adds 1 to the saves and 2 to the retries. Zero retries leave the second counter alone.
void GatewayMetrics::website_saved(quillstead::SaveOutcome outcome, int retries) const {
  website_saves_.add({save_label(outcome)});
  if (retries > 0) website_save_retries_.add({}, retries);
}

// The shared pointer keeps only the event table alive, not the metrics object its callbacks point
// to.
std::shared_ptr<const platform::http::TransportEvents> GatewayMetrics::upstream_events() const {
  auto events = std::make_shared<platform::http::TransportEvents>();
  events->exchange = [this](unsigned status, const platform::Error& error, Clock::duration took) {
    // Status 0 stands for an exchange that got no reply, and the kind of error then takes the
    // place of the code in the same label.
    if (status != 0) {
      StatusText code(status);
      upstream_requests_.add({code.view()});
    } else {
      upstream_requests_.add({platform::http::error_kind(error)});
    }
    // Observed on both branches, so the time spent on failed exchanges is in the histogram too.
    upstream_duration_.observe({}, seconds(took));
  };
  // A resumed connection is counted as opened as well, so resumed divided by opened gives the
  // share of new connections that resumed a session.
  events->opened = [this](bool resumed) {
    upstream_opened_.add({});
    if (resumed) upstream_resumed_.add({});
  };
  events->reused = [this] { upstream_reused_.add({}); };
  return events;
}

// One event feeds both families: the counter splits by command and result, the histogram by
// command alone, so failed and nil commands share the timings of successful ones.
platform::redis::CommandObserver GatewayMetrics::store_observer() const {
  return [this](const platform::redis::CommandEvent& e) {
    store_commands_.add({e.command, result_label(e.result)});
    store_duration_.observe({e.command}, seconds(e.duration));
  };
}

// The assignment takes no lock and the idle gauge calls this function during a scrape, so set it
// before scrapes can run on another thread.
void GatewayMetrics::set_upstream_idle(std::function<std::size_t()> idle) {
  upstream_idle_ = std::move(idle);
}

// Replaces both functions at once; one left empty makes its gauge read 0. The same ordering with
// scrapes applies as for the idle function.
void GatewayMetrics::set_server_gauges(ServerGauges gauges) { server_ = std::move(gauges); }

}  // namespace zenfa

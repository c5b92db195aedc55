// Counters, gauges and histograms for a Prometheus /metrics endpoint, and the text a scrape
// returns (the text exposition format, version 0.0.4).
//
// Why per-thread shards: the gateway runs one io_context per core, each on its own thread,
// and counts on every request. A cell that several threads write, even with a lock-free
// fetch_add, moves its cache line from core to core on every update. So each thread that
// updates a registry gets a shard of its own, found through a thread_local cache, whose cells
// only that thread writes (a relaxed load and store: no locked instruction); a scrape sums the
// shards. The first update of a label set on a thread takes that shard's mutex, which
// otherwise only the scraper takes. Shards belong to the registry, so what a thread counted is
// still summed after the thread has ended.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace platform::metrics {

namespace detail {
struct Family;
struct RegistryState;
}  // namespace detail

// The label values of one update, in the order of the family's label names:
// `requests.add({route, method, code})`. Only read during the call.
class LabelValues {
 public:
  LabelValues(std::initializer_list<std::string_view> values)  // NOLINT: {a, b} at call sites
      : values_(values.begin(), values.size()) {}
  LabelValues(std::span<const std::string_view> values) : values_(values) {}  // NOLINT

  std::span<const std::string_view> span() const { return values_; }

 private:
  std::span<const std::string_view> values_;
};

// An update whose number of label values differs from the family's number of label names,
// or that adds a negative amount to a counter, is a programming error: it asserts, and
// release builds drop it.

// A family of counters: values that only go up.
class Counter {
 public:
  void add(LabelValues labels, double amount = 1) const;

 private:
  friend class Registry;
  explicit Counter(detail::Family* family) : family_(family) {}
  detail::Family* family_;
};

// A family of gauges whose value is the sum of the changes made on every thread, such as
// requests in flight (+1 when one starts, -1 when it ends, on whatever thread). A value read
// from elsewhere at scrape time is a computed gauge (Registry::computed_gauge).
class Gauge {
 public:
  void add(LabelValues labels, double delta) const;

 private:
  friend class Registry;
  explicit Gauge(detail::Family* family) : family_(family) {}
  detail::Family* family_;
};

// A family of histograms: observations counted in buckets of fixed upper bounds (and +Inf),
// with their sum and count.
class Histogram {
 public:
  void observe(LabelValues labels, double value) const;

 private:
  friend class Registry;
  explicit Histogram(detail::Family* family) : family_(family) {}
  detail::Family* family_;
};

// One series of a computed family: its label values and its value now. Samples with equal
// label values are summed (one per per-thread pool, say); samples whose number of label
// values is wrong are left out.
struct Sample {
  std::vector<std::string> labels;
  double value = 0;
};

// Called on the scraping thread at each scrape, without any lock of the registry held: it
// must itself be safe to run beside the threads whose state it reads.
using Collect = std::function<std::vector<Sample>()>;

// The families of a process, in the order they were registered. Registering returns an
// error for an invalid metric or label name, a name already registered, a label name given
// twice, "le" as a histogram's label, or bucket bounds that are not finite and strictly
// increasing. These are programming errors, but an assert would vanish from release builds
// and let Prometheus refuse the whole scrape later; an error value keeps the check in every
// build, lets tests hold it, and start-up code can call .value() to stop with its message.
// A family with no series yet is left out of the scrape, except one without labels, which
// reads 0 from the start.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Result<Counter> counter(std::string_view name, std::string_view help,
                          std::vector<std::string> label_names);
  Result<Gauge> gauge(std::string_view name, std::string_view help,
                      std::vector<std::string> label_names);
  Result<Histogram> histogram(std::string_view name, std::string_view help,
                              std::vector<std::string> label_names, std::vector<double> bounds);

  // Families whose series are computed by `collect` at each scrape.
  Error computed_gauge(std::string_view name, std::string_view help,
                       std::vector<std::string> label_names, Collect collect);
  Error computed_counter(std::string_view name, std::string_view help,
                         std::vector<std::string> label_names, Collect collect);

  // Every family's series summed over all shards, in Prometheus's text format: families in
  // registration order, series sorted by their label values. Safe beside updates on any
  // thread; an update made during a scrape may or may not be in it.
  std::string scrape() const;

 private:
  std::unique_ptr<detail::RegistryState> state_;
};

}  // namespace platform::metrics

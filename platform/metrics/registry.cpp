#include "platform/metrics/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/metrics/exposition.h"

namespace platform::metrics {
namespace detail {

enum class Kind { counter, gauge, histogram };

// Label values as a shard keeps them; found by the string_views of an update, so an update
// of a label set the thread has seen before allocates nothing.
using LabelKey = std::vector<std::string>;

struct LabelHash {
  using is_transparent = void;
  template <class Values>
  std::size_t operator()(const Values& values) const {
    std::size_t h = values.size();
    for (std::string_view v : values) {
      h ^= std::hash<std::string_view>{}(v) + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2);
    }
    return h;
  }
};

struct LabelEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](std::string_view x, std::string_view y) { return x == y; });
  }
};

// The cells of one label set on one shard. Only the shard's thread writes them.
struct Series {
  explicit Series(std::size_t bucket_count) : buckets(bucket_count) {}
  std::atomic<double> value{0};  // a counter's or gauge's value; a histogram's sum
  // A histogram's observations per bucket, not cumulative, +Inf last; their total is the
  // count, so the +Inf bucket and _count always agree.
  std::vector<std::atomic<std::uint64_t>> buckets;
};

// Node-based: a series keeps its address while the map grows.
using SeriesMap = std::unordered_map<LabelKey, Series, LabelHash, LabelEqual>;

struct Shard {
  std::mutex mutex;  // held by the owner to add a series or a family, and by the scraper
  std::vector<SeriesMap> families;  // by family index
};

struct Family {
  RegistryState* registry = nullptr;
  std::size_t index = 0;
  Kind kind = Kind::counter;
  std::string name;
  std::string help;
  std::vector<std::string> label_names;
  std::vector<double> bounds;  // a histogram's upper bounds, without +Inf
  Collect collect;             // set for a computed family

  std::size_t bucket_count() const { return kind == Kind::histogram ? bounds.size() + 1 : 0; }
};

struct RegistryState {
  // Never reused, unlike an address: a thread's cache may outlive the registry.
  const std::uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed);
  mutable std::mutex mutex;  // guards the two lists, not what is in them
  std::vector<std::unique_ptr<Family>> families;
  std::vector<std::unique_ptr<Shard>> shards;

  static inline std::atomic<std::uint64_t> next_id{1};

  Shard& shard_for_this_thread() {
    // One entry per registry this thread has updated; almost always one.
    thread_local std::vector<std::pair<std::uint64_t, Shard*>> cache;
    for (auto it = cache.rbegin(); it != cache.rend(); ++it) {
      if (it->first == id) return *it->second;
    }
    std::lock_guard lock(mutex);
    Shard* shard = shards.emplace_back(std::make_unique<Shard>()).get();
    cache.emplace_back(id, shard);
    return *shard;
  }
};

namespace {

// This thread's cells for the label set, created on first use; null for a wrong number of
// label values.
Series* find_series(Family& family, std::span<const std::string_view> labels) {
  if (labels.size() != family.label_names.size()) {
    assert(!"number of label values differs from the family's label names");
    return nullptr;
  }
  Shard& shard = family.registry->shard_for_this_thread();
  if (family.index >= shard.families.size()) {
    std::lock_guard lock(shard.mutex);
    shard.families.resize(family.index + 1);
  }
  SeriesMap& series = shard.families[family.index];
  if (auto it = series.find(labels); it != series.end()) return &it->second;
  std::lock_guard lock(shard.mutex);
  LabelKey key(labels.begin(), labels.end());
  return &series.try_emplace(std::move(key), family.bucket_count()).first->second;
}

// Single writer: a plain load and store, no read-modify-write.
template <class T>
void add_relaxed(std::atomic<T>& cell, T amount) {
  cell.store(cell.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

}  // namespace
}  // namespace detail

void Counter::add(LabelValues labels, double amount) const {
  assert(amount >= 0 && "a counter only goes up");
  if (!(amount >= 0)) return;
  if (detail::Series* s = detail::find_series(*family_, labels.span())) {
    detail::add_relaxed(s->value, amount);
  }
}

void Gauge::add(LabelValues labels, double delta) const {
  if (detail::Series* s = detail::find_series(*family_, labels.span())) {
    detail::add_relaxed(s->value, delta);
  }
}

void Histogram::observe(LabelValues labels, double value) const {
  detail::Series* s = detail::find_series(*family_, labels.span());
  if (s == nullptr) return;
  const auto& bounds = family_->bounds;
  // The first bucket whose bound is >= value; NaN fits none and lands in +Inf.
  auto bucket = std::partition_point(bounds.begin(), bounds.end(),
                                     [value](double bound) { return !(value <= bound); });
  detail::add_relaxed(s->buckets[bucket - bounds.begin()], std::uint64_t{1});
  detail::add_relaxed(s->value, value);
}

namespace {

using detail::Family;
using detail::Kind;
using detail::LabelKey;
using detail::Shard;

Error invalid(std::string text) {
  return Error(boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
               std::move(text));
}

Error check_family(const detail::RegistryState& state, const Family& f) {
  if (!is_metric_name(f.name)) return invalid(fmt::format("metrics: invalid name \"{}\"", f.name));
  for (const auto& other : state.families) {
    if (other->name == f.name) {
      return invalid(fmt::format("metrics: \"{}\" is already registered", f.name));
    }
  }
  for (std::size_t i = 0; i < f.label_names.size(); ++i) {
    const std::string& label = f.label_names[i];
    if (!is_label_name(label) || (f.kind == Kind::histogram && label == "le")) {
      return invalid(fmt::format("metrics: {}: invalid label name \"{}\"", f.name, label));
    }
    if (std::find(f.label_names.begin(), f.label_names.begin() + i, label) !=
        f.label_names.begin() + i) {
      return invalid(fmt::format("metrics: {}: label \"{}\" given twice", f.name, label));
    }
  }
  for (std::size_t i = 0; i < f.bounds.size(); ++i) {
    if (!std::isfinite(f.bounds[i]) || (i > 0 && !(f.bounds[i - 1] < f.bounds[i]))) {
      return invalid(
          fmt::format("metrics: {}: bucket bounds must be finite and strictly increasing", f.name));
    }
  }
  return {};
}

// One series summed over the shards.
struct Total {
  double value = 0;
  std::vector<std::uint64_t> buckets;
};

// Sorted by label values: the order of the series in the text.
using Totals = std::map<LabelKey, Total>;

Totals gather(const Family& f, const std::vector<Shard*>& shards) {
  Totals totals;
  if (f.collect) {
    for (auto& sample : f.collect()) {
      if (sample.labels.size() == f.label_names.size()) {
        totals[std::move(sample.labels)].value += sample.value;
      }
    }
    return totals;
  }
  for (Shard* shard : shards) {
    std::lock_guard lock(shard->mutex);
    if (f.index >= shard->families.size()) continue;
    for (const auto& [labels, series] : shard->families[f.index]) {
      Total& total = totals[labels];
      total.value += series.value.load(std::memory_order_relaxed);
      total.buckets.resize(series.buckets.size());
      for (std::size_t i = 0; i < series.buckets.size(); ++i) {
        total.buckets[i] += series.buckets[i].load(std::memory_order_relaxed);
      }
    }
  }
  if (totals.empty() && f.label_names.empty()) totals[{}].buckets.resize(f.bucket_count());
  return totals;
}

// "name_suffix{a="x",b="y",le="0.5"} " up to the value.
void append_series(std::string& out, const Family& f, std::string_view suffix,
                   const LabelKey& labels, std::string_view le = {}) {
  out += f.name;
  out += suffix;
  if (!labels.empty() || !le.empty()) {
    char sep = '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      out += sep;
      out += f.label_names[i];
      out += "=\"";
      append_label_value(out, labels[i]);
      out += '"';
      sep = ',';
    }
    if (!le.empty()) {
      out += sep;
      out += "le=\"";
      out += le;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
}

void append_family(std::string& out, const Family& f, const Totals& totals) {
  if (totals.empty()) return;
  static constexpr std::string_view type_names[] = {"counter", "gauge", "histogram"};
  out += "# HELP ";
  out += f.name;
  out += ' ';
  append_help(out, f.help);
  out += "\n# TYPE ";
  out += f.name;
  out += ' ';
  out += type_names[static_cast<int>(f.kind)];
  out += '\n';
  std::string le;
  for (const auto& [labels, total] : totals) {
    if (f.kind != Kind::histogram) {
      append_series(out, f, "", labels);
      append_value(out, total.value);
      out += '\n';
      continue;
    }
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < total.buckets.size(); ++i) {
      cumulative += total.buckets[i];
      le.clear();
      if (i < f.bounds.size()) {
        append_value(le, f.bounds[i]);
      } else {
        le = "+Inf";
      }
      append_series(out, f, "_bucket", labels, le);
      append_count(out, cumulative);
      out += '\n';
    }
    append_series(out, f, "_sum", labels);
    append_value(out, total.value);
    out += '\n';
    append_series(out, f, "_count", labels);
    append_count(out, cumulative);
    out += '\n';
  }
}

}  // namespace

Registry::Registry() : state_(std::make_unique<detail::RegistryState>()) {}
Registry::~Registry() = default;

namespace {

Result<Family*> add_family(detail::RegistryState& state, Family family) {
  std::lock_guard lock(state.mutex);
  if (Error e = check_family(state, family)) return e;
  family.registry = &state;
  family.index = state.families.size();
  return state.families.emplace_back(std::make_unique<Family>(std::move(family))).get();
}

Family make_family(Kind kind, std::string_view name, std::string_view help,
                   std::vector<std::string> label_names) {
  Family f;
  f.kind = kind;
  f.name = name;
  f.help = help;
  f.label_names = std::move(label_names);
  return f;
}

Error add_computed(detail::RegistryState& state, Family family, Collect collect) {
  if (!collect) return invalid(fmt::format("metrics: {}: no callback", family.name));
  family.collect = std::move(collect);
  auto f = add_family(state, std::move(family));
  return f ? Error() : f.error();
}

}  // namespace

Result<Counter> Registry::counter(std::string_view name, std::string_view help,
                                  std::vector<std::string> label_names) {
  auto f = add_family(*state_, make_family(Kind::counter, name, help, std::move(label_names)));
  if (!f) return f.error();
  return Counter(*f);
}

Result<Gauge> Registry::gauge(std::string_view name, std::string_view help,
                              std::vector<std::string> label_names) {
  auto f = add_family(*state_, make_family(Kind::gauge, name, help, std::move(label_names)));
  if (!f) return f.error();
  return Gauge(*f);
}

Result<Histogram> Registry::histogram(std::string_view name, std::string_view help,
                                      std::vector<std::string> label_names,
                                      std::vector<double> bounds) {
  Family family = make_family(Kind::histogram, name, help, std::move(label_names));
  family.bounds = std::move(bounds);
  auto f = add_family(*state_, std::move(family));
  if (!f) return f.error();
  return Histogram(*f);
}

Error Registry::computed_gauge(std::string_view name, std::string_view help,
                               std::vector<std::string> label_names, Collect collect) {
  return add_computed(*state_, make_family(Kind::gauge, name, help, std::move(label_names)),
                      std::move(collect));
}

Error Registry::computed_counter(std::string_view name, std::string_view help,
                                 std::vector<std::string> label_names, Collect collect) {
  return add_computed(*state_, make_family(Kind::counter, name, help, std::move(label_names)),
                      std::move(collect));
}

std::string Registry::scrape() const {
  // Families and shards are never removed, so pointers taken under the lock stay good; the
  // lock is not held while the callbacks of computed families run.
  std::vector<const Family*> families;
  std::vector<Shard*> shards;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& f : state_->families) families.push_back(f.get());
    for (const auto& s : state_->shards) shards.push_back(s.get());
  }
  std::string out;
  for (const Family* f : families) append_family(out, *f, gather(*f, shards));
  return out;
}

}  // namespace platform::metrics

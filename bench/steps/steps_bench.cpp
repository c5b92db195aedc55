// The work a serving thread does in turns, over the largest bodies the limits allow: a
// 10 MiB website payload (decoded, encoded, its records freed) and a 64 MB list of websites
// (filtered in one pass, its store keys made, its holes filled; or decoded and encoded). For
// each: the time of the whole work and of its longest step (longest_step_us), which is how
// long one request may keep the thread's other connections waiting.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/zenfa/model/payload_website.h"
#include "internal/zenfa/model/website.h"
#include "internal/zenfa/model/website_settings_fill.h"
#include "platform/json/json.h"
#include "platform/json/release.h"
#include "platform/json/transcode.h"

namespace {

namespace json = platform::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayloadBytes = 10 << 20;
constexpr std::size_t kListBytes = 64'000'000;

// A website whose subdomains and rules fill 10 MiB, as bench/heavy_load.sh sends it.
const std::string& payload() {
  static const std::string text = [] {
    std::string s = R"({"domain":"bench.example","ip":["10.0.0.7:443"],"subdomain":[)";
    char buffer[64];
    for (int i = 0; s.size() < kPayloadBytes / 2; ++i) {
      s.append(buffer, std::snprintf(buffer, sizeof buffer, R"("w%07d.bench.example",)", i));
    }
    s += R"("bench.example"],"settings":{"rules":{)";
    for (int i = 0; s.size() < kPayloadBytes - 64; ++i) {
      s.append(buffer, std::snprintf(buffer, sizeof buffer, R"("rule%07d":"on",)", i));
    }
    return s + R"("last":"on"},"loadbalancer":{"force_https":true}}})";
  }();
  return text;
}

// A list of websites of 64 MB, as bench/handlers_load/upstream.cpp makes it.
const std::string& website_list() {
  static const std::string text = [] {
    std::string s = "[";
    for (int i = 0; s.size() < kListBytes - 400; ++i) {
      if (i) s += ',';
      const std::string d = "site-" + std::to_string(i) + ".example";
      s += R"({"domain":")" + d + R"(","subdomain":["www.)" + d +
           R"("],"user_id":"u1","ip":["10.1.)" + std::to_string(i / 250 % 250) + "." +
           std::to_string(i % 250 + 1) +
           R"(:443"],"tag":["bench"],"status":"online","settings":{"rulesets":{"r1":true},)"
           R"("rules":{"a":"b"},"loadbalancer":{"force_https":false}}})";
    }
    return s + "]";
  }();
  return text;
}

// Every website's stored record.
std::vector<std::optional<std::string>> stored(std::size_t n) {
  return std::vector<std::optional<std::string>>(
      n, std::string(R"({"domain":"x","options":{"force_https":"1","certs_issuer":"1"},)"
                     R"("version":1})"));
}

// Runs work to its end, step by step, and reports its longest step.
template <class Work>
void steps(benchmark::State& state, Work& work, Clock::duration& longest) {
  for (;;) {
    const auto start = Clock::now();
    const bool done = work.step();
    longest = std::max(longest, Clock::now() - start);
    state.counters["steps"] += 1;
    if (done) return;
  }
}

void report(benchmark::State& state, Clock::duration longest) {
  state.counters["longest_step_us"] = std::chrono::duration<double, std::micro>(longest).count();
  // The mean step: the time of the whole work over its steps.
  if (state.counters["steps"] == 0) {
    state.counters.erase("steps");
    return;
  }
  state.counters["steps"] = benchmark::Counter(
      state.counters["steps"], benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DecodePayload(benchmark::State& state) {
  Clock::duration longest{};
  for (auto _ : state) {
    json::Decoding<zenfa::PayloadWebsite> d(payload());
    steps(state, d, longest);
    state.PauseTiming();
    auto value = std::move(d).result();
    value->Subdomain.reset();
    value->Settings.reset();
    state.ResumeTiming();
  }
  report(state, longest);
}
BENCHMARK(BM_DecodePayload)->Unit(benchmark::kMillisecond);

void BM_EncodePayload(benchmark::State& state) {
  const auto value = json::decode<zenfa::PayloadWebsite>(payload());
  Clock::duration longest{};
  for (auto _ : state) {
    // As the gateway writes it again: with room for about the size it was read from.
    json::Encoding e(*value, json::kStepBytes, payload().size());
    steps(state, e, longest);
    benchmark::DoNotOptimize(std::move(e).result());
  }
  report(state, longest);
}
BENCHMARK(BM_EncodePayload)->Unit(benchmark::kMillisecond);

void BM_ReleasePayload(benchmark::State& state) {
  Clock::duration longest{};
  for (auto _ : state) {
    state.PauseTiming();
    auto value = json::decode<zenfa::PayloadWebsite>(payload());
    state.ResumeTiming();
    json::Releasing r(std::move(*value));
    steps(state, r, longest);
  }
  report(state, longest);
}
BENCHMARK(BM_ReleasePayload)->Unit(benchmark::kMillisecond);

// The same freed at once, as a destructor does it: the step it would be without Releasing.
void BM_DestroyPayload(benchmark::State& state) {
  Clock::duration longest{};
  for (auto _ : state) {
    state.PauseTiming();
    auto value = json::decode<zenfa::PayloadWebsite>(payload());
    state.ResumeTiming();
    const auto start = Clock::now();
    value = platform::Error();
    longest = std::max(longest, Clock::now() - start);
  }
  report(state, longest);
}
BENCHMARK(BM_DestroyPayload)->Unit(benchmark::kMillisecond);

void BM_TranscodeList(benchmark::State& state) {
  Clock::duration longest{};
  for (auto _ : state) {
    json::Transcoding<std::optional<std::vector<zenfa::model::Website>>> t(website_list());
    steps(state, t, longest);
    benchmark::DoNotOptimize(std::move(t).result());
  }
  report(state, longest);
}
BENCHMARK(BM_TranscodeList)->Unit(benchmark::kMillisecond);

void BM_HoleKeysAndFill(benchmark::State& state) {
  auto reply = json::transcode<std::optional<std::vector<zenfa::model::Website>>>(website_list());
  const auto found = stored(reply->keys.size());
  Clock::duration longest{};
  for (auto _ : state) {
    zenfa::model::HoleStoreKeys keys(*reply);
    steps(state, keys, longest);
    benchmark::DoNotOptimize(std::move(keys).result());
    zenfa::model::HoleFilling fill(*reply, found);
    steps(state, fill, longest);
    benchmark::DoNotOptimize(std::move(fill).result());
  }
  report(state, longest);
}
BENCHMARK(BM_HoleKeysAndFill)->Unit(benchmark::kMillisecond);

void BM_DecodeList(benchmark::State& state) {
  Clock::duration longest{};
  for (auto _ : state) {
    json::Decoding<std::optional<std::vector<zenfa::model::Website>>> d(website_list());
    steps(state, d, longest);
    auto value = std::move(d).result();
    state.PauseTiming();
    value = platform::Error();
    state.ResumeTiming();
  }
  report(state, longest);
}
BENCHMARK(BM_DecodeList)->Unit(benchmark::kMillisecond);

void BM_ReencodeAnyList(benchmark::State& state) {
  Clock::duration longest{};
  for (auto _ : state) {
    json::ReencodingAny r(website_list());
    steps(state, r, longest);
    benchmark::DoNotOptimize(std::move(r).result());
  }
  report(state, longest);
}
BENCHMARK(BM_ReencodeAnyList)->Unit(benchmark::kMillisecond);

}  // namespace

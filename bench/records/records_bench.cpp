// Filtering a server list reply the way the pass-through handler does: decode ~1 MB of
// servers with nested websites, give each website its stored load-balancer settings (the
// store's answer held in memory), encode again. Bytes are counted on the input.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "internal/zenfa/model/server.h"
#include "internal/zenfa/model/website_settings_fill.h"
#include "platform/json/transcode.h"

namespace {

namespace json = platform::json;
using zenfa::model::Server;

// Input for all the benchmarks in one immutable bundle: body is a JSON array of servers, and store
// stands in for the key-value store that fetch() reads.
struct Fixture {
  std::string body;
  std::unordered_map<std::string, std::string> store;  // key -> stored record
};

// One website object as text. The domain spelled here has to match the one fixture() puts into its
// store keys: for s = 2 and w = 1 both say site2-1.example.com. If they drift apart, the lookups
// miss and the benchmarks measure websites without stored settings.
std::string website_json(int s, int w) {
  std::string d = "site" + std::to_string(s) + "-" + std::to_string(w) + ".example.com";
  return R"({"domain":")" + d + R"(","subdomain":["www","api","static"],"user_id":"user-)" +
         std::to_string(s % 97) +
         R"(","ip":["10.1.2.3:443","10.1.2.4:443"],"tag":["prod","eu-west"],"status":"online",)"
         R"("settings":{"rulesets":{"wordpress":true,"joomla":false,"bitrix":true},)"
         R"("rules":{"humans":"allow","search_engines":"allow","content_scrapers":"block"},)"
         R"("loadbalancer":{"force_https":false,"webhook":"https://hooks.example/x"},)"
         R"("custom_rules":[{"path":"/admin","action":"block","note":"<internal & staff>"}]}})";
}

// Built on the first call and then shared, since the local static is initialised once. The
// benchmarks call this before their timed loops, so the construction cost stays out of the
// figures.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    f.body = "[";
    // The size is tested before a server is appended, so the body ends a little above 1,000,000
    // bytes, by at most one server and the closing bracket.
    for (int s = 0; f.body.size() < 1'000'000; ++s) {
      if (s) f.body += ',';
      // The remainders keep the values bounded while s grows: user ids repeat after 97 servers,
      // and the last part of the address stays within 0 to 249.
      f.body += R"({"id":"srv-)" + std::to_string(s) + R"(","user_id":"user-)" +
                std::to_string(s % 97) + R"(","ip":["192.0.2.)" + std::to_string(s % 250) +
                R"("],"name":"server )" + std::to_string(s) +
                R"(","zone":"eu-west-1","tag":["a","b"],"unknown":{"x":[1,2,3]},"website":[)";
      for (int w = 0; w < 4; ++w) {
        if (w) f.body += ',';
        f.body += website_json(s, w);
        // Three of four websites have a stored record.
        if (w != 3) {
          // Website w = 3 gets no record, so one lookup in four takes the miss path in fetch().
          // The key is the prefix plus the domain exactly as website_json() writes it, as in
          // ic:domain:site2-1.example.com.
          f.store["ic:domain:site" + std::to_string(s) + "-" + std::to_string(w) + ".example.com"] =
              R"({"domain":"x","subdomains":["www"],"upstreams":["10.1.2.3:443"],)"
              R"("options":{"cache_dynamic_pages":"0","cache_static_files":"1",)"
              R"("certs_issuer":"0","ddos_protection":"1","ddos_protection_advanced":"0",)"
              R"("early_hints":"0","enable_http3":"1","force_https":"1",)"
              R"("force_subdomains_redirect":"1","upstreams_use_https":"0",)"
              R"("vantorix_protection":"1","webhook":""},"status":"online",)"
              R"("certificate":null,"servers":[],"early_hints_uris":null,"version":3,)"
              R"("int_state":"new"})";
        }
      }
      f.body += "]}";
    }
    f.body += "]";
    return f;
  }();
  return f;
}

// What an MGET of the keys would return.
std::vector<std::optional<std::string>> fetch(const std::vector<std::string>& keys) {
  // The answers stay in the order of the keys, with one entry per key, so that a caller can match
  // them by position. A missing key yields nullopt and is not dropped, which would shift the
  // answers after it.
  std::vector<std::optional<std::string>> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    auto it = fixture().store.find(k);
    // The record is copied out of the store, so benchmarks that call fetch() inside the timed loop
    // pay for one string copy per hit.
    out.push_back(it == fixture().store.end() ? std::nullopt : std::optional(it->second));
  }
  return out;
}

// The pass-through handler's filter: one pass, then the holes filled from the store.
std::string filter(const std::string& body) {
  // An empty string stands for a body that transcode() declined. The comparison in
  // BM_FilterServerList then sees it differ from the encoded records and reports an error, so a
  // declined body is not timed as a fast one.
  auto reply = json::transcode<std::vector<Server>>(body);
  if (!reply) return {};
  auto stored = fetch(zenfa::model::hole_store_keys(*reply));
  return zenfa::model::fill_website_holes(*reply, stored);
}

// The same through the records: decode, fill, encode.
std::string filter_through_records(const std::string& body) {
  // The reference result for filter(): both must give the same bytes for the same body, which
  // BM_FilterServerList checks before it times anything.
  auto servers = json::decode<std::vector<Server>>(body);
  auto stored = fetch(zenfa::model::website_store_keys(*servers));
  zenfa::model::fill_website_settings(*servers, stored);
  return json::encode(*servers, body.size());
}

// Times the whole one-pass path, fetch() included. The agreement check runs ahead of the loop, so
// it costs wall time but does not enter the measured time.
void BM_FilterServerList(benchmark::State& state) {
  const Fixture& f = fixture();
  // Compares the complete output texts, so even a difference in field order or escaping between
  // the two paths stops the benchmark.
  if (filter(f.body) != filter_through_records(f.body)) {
    state.SkipWithError("the one-pass filter and the records disagree");
    return;
  }
  for (auto _ : state) {
    std::string out = filter(f.body);
    benchmark::DoNotOptimize(out);
    // Set inside the loop because out lives only there. Each iteration overwrites the value, and
    // as the input is the same each time the last one serves for all.
    state.counters["output_bytes"] = static_cast<double>(out.size());
  }
  // Throughput is based on the input size, not the output size, so that the figures of the full
  // paths and of their parts can be compared directly.
  state.SetBytesProcessed(state.iterations() * f.body.size());
  state.counters["input_bytes"] = static_cast<double>(f.body.size());
}
BENCHMARK(BM_FilterServerList)->Unit(benchmark::kMillisecond);

// The record path, which the filter falls back to for replies it declines.
void BM_FilterServerListThroughRecords(benchmark::State& state) {
  // The timed steps are those of filter_through_records(), written out here. A change to the steps
  // there has to be repeated here to keep the two the same.
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto servers = json::decode<std::vector<Server>>(f.body);
    auto stored = fetch(zenfa::model::website_store_keys(*servers));
    zenfa::model::fill_website_settings(*servers, stored);
    std::string out = json::encode(*servers, f.body.size());
    benchmark::DoNotOptimize(out);
    state.counters["output_bytes"] = static_cast<double>(out.size());
  }
  state.SetBytesProcessed(state.iterations() * f.body.size());
  state.counters["input_bytes"] = static_cast<double>(f.body.size());
}
BENCHMARK(BM_FilterServerListThroughRecords)->Unit(benchmark::kMillisecond);

// The parts of the filter on their own, to see where the time goes.
void BM_TranscodeOnly(benchmark::State& state) {
  // DoNotOptimize keeps the otherwise unused result alive, so the compiler cannot drop the work
  // being timed.
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(json::transcode<std::vector<Server>>(f.body));
  state.SetBytesProcessed(state.iterations() * f.body.size());
}
BENCHMARK(BM_TranscodeOnly)->Unit(benchmark::kMillisecond);

// The reply and the stored records are prepared once, outside the loop, so that only the filling
// and the building of its output are timed.
void BM_FillHolesOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  auto reply = json::transcode<std::vector<Server>>(f.body);
  auto stored = fetch(zenfa::model::hole_store_keys(*reply));
  for (auto _ : state) benchmark::DoNotOptimize(zenfa::model::fill_website_holes(*reply, stored));
  state.SetBytesProcessed(state.iterations() * f.body.size());
}
BENCHMARK(BM_FillHolesOnly)->Unit(benchmark::kMillisecond);

// The parts of the record path on their own.
void BM_DecodeOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(json::decode<std::vector<Server>>(f.body));
  state.SetBytesProcessed(state.iterations() * f.body.size());
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

// The same decoded servers are passed to the fill on every iteration, so from the second one on it
// works on records it has already been applied to.
void BM_FillOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  auto servers = json::decode<std::vector<Server>>(f.body);
  auto stored = fetch(zenfa::model::website_store_keys(*servers));
  for (auto _ : state) {
    zenfa::model::fill_website_settings(*servers, stored);
    // The fill leaves its result in the servers and not in a return value. ClobberMemory makes the
    // compiler treat those writes as observed.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * f.body.size());
}
BENCHMARK(BM_FillOnly)->Unit(benchmark::kMillisecond);

// The records are filled before the loop, so that the encoder handles the same content as at the
// end of the full record path and not the bare decoded servers.
void BM_EncodeOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  auto servers = json::decode<std::vector<Server>>(f.body);
  zenfa::model::fill_website_settings(*servers, fetch(zenfa::model::website_store_keys(*servers)));
  for (auto _ : state) benchmark::DoNotOptimize(json::encode(*servers, f.body.size()));
  state.SetBytesProcessed(state.iterations() * f.body.size());
}
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace

// Throughput of the JSON binding on reply-sized documents: a ~1 MB list of servers with
// nested websites (decode, encode, and the decode-encode filter pass) and a ~1 MB document
// of unknown shape re-encoded as any JSON (in one pass, and through the tree path).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/json/member_order.h"
#include "platform/json/reencode.h"
#include "platform/json/transcode.h"

namespace bench {

struct Website {
  std::string Domain;
  std::optional<std::vector<std::string>> Subdomain;
  std::string UserId;
  std::optional<std::vector<std::string>> Ip;
  std::optional<std::vector<std::string>> Tag;
  std::string Status;
  bool ForceHttps = false;
  bool EnableHttp3 = false;
  bool CacheStaticFiles = false;
  std::string CertsIssuer;
  std::int64_t Priority = 0;
  std::uint64_t Version = 0;
  std::string Webhook;
  std::optional<std::map<std::string, bool>> Rulesets;
};

struct Server {
  std::string Id;
  std::string UserId;
  std::optional<std::vector<std::string>> Ip;
  std::string Name;
  std::string Zone;
  std::optional<std::vector<std::string>> Tag;
  std::optional<std::vector<bench::Website>> Website;
};

}  // namespace bench

namespace json = platform::json;

template <>
inline constexpr auto json::fields<bench::Website> = json::field_list(
    json::field("domain", &bench::Website::Domain, json::omit_empty),
    json::field("subdomain", &bench::Website::Subdomain),
    json::field("user_id", &bench::Website::UserId, json::omit_empty),
    json::field("ip", &bench::Website::Ip), json::field("tag", &bench::Website::Tag),
    json::field("status", &bench::Website::Status, json::omit_empty),
    json::field("force_https", &bench::Website::ForceHttps),
    json::field("enable_http3", &bench::Website::EnableHttp3),
    json::field("cache_static_files", &bench::Website::CacheStaticFiles),
    json::field("certs_issuer", &bench::Website::CertsIssuer),
    json::field("priority", &bench::Website::Priority),
    json::field("version", &bench::Website::Version),
    json::field("webhook", &bench::Website::Webhook),
    json::field("rulesets", &bench::Website::Rulesets));

template <>
inline constexpr auto json::fields<bench::Server> = json::field_list(
    json::field("id", &bench::Server::Id), json::field("user_id", &bench::Server::UserId),
    json::field("ip", &bench::Server::Ip),
    json::field("name", &bench::Server::Name, json::omit_empty),
    json::field("zone", &bench::Server::Zone, json::omit_empty),
    json::field("tag", &bench::Server::Tag, json::omit_empty),
    json::field("website", &bench::Server::Website, json::omit_empty));

namespace {

// A deterministic reply of about target bytes, in the upstream's style (pretty-printed keys
// in a different order, a few members the records do not know).
std::string make_servers(std::size_t target) {
  std::string s = "[";
  for (int i = 0; s.size() < target; ++i) {
    if (i) s += ",";
    s += "{\"id\":\"srv-" + std::to_string(100000 + i) + "\",\"user_id\":\"usr-" +
         std::to_string(i % 97) + "\",\"ip\":[\"10.0." + std::to_string(i % 256) +
         ".1\",\"2001:db8::" + std::to_string(i) + "\"],\"name\":\"server number " +
         std::to_string(i) + "\",\"zone\":\"eu-west-" + std::to_string(i % 3) +
         "\",\"tag\":[\"prod\",\"web\"],\"created_at\":\"2024-05-01T10:00:00Z\",\"website\":[";
    for (int w = 0; w < 3; ++w) {
      if (w) s += ",";
      const std::string d = "site" + std::to_string(i) + "-" + std::to_string(w) + ".example.com";
      s += "{\"domain\":\"" + d + "\",\"subdomain\":[\"www." + d + "\",\"api." + d +
           "\"],\"user_id\":\"usr-" + std::to_string(i % 97) + "\",\"ip\":[\"192.0.2." +
           std::to_string(w) + "\"],\"tag\":[],\"status\":\"online\",\"force_https\":true," +
           "\"enable_http3\":false,\"cache_static_files\":true,\"certs_issuer\":\"letsencrypt\"," +
           "\"priority\":" + std::to_string(w * 10) + ",\"version\":" + std::to_string(i) +
           ",\"webhook\":\"https://hooks.example.com/a?b=c&d=<e>\",\"rulesets\":{\"owasp\":true," +
           "\"bots\":false,\"ddos\":true},\"note\":\"caf\xC3\xA9 \\u00e9\"}";
    }
    s += "]}";
  }
  return s + "]";
}

// A document of unknown shape: objects with unsorted keys, numbers of all kinds, strings.
std::string make_any(std::size_t target) {
  std::string s = "{\"items\":[";
  for (int i = 0; s.size() < target; ++i) {
    if (i) s += ",";
    s += "{\"zeta\":" + std::to_string(i) + ".5,\"alpha\":\"item " + std::to_string(i) +
         "\",\"mid\":{\"b\":[1,2.0,3e2,-4],\"a\":null,\"c\":true},\"count\":" +
         std::to_string(i * 7) + ",\"label\":\"<tag> & more\",\"ratio\":0.000123}";
  }
  return s + "],\"meta\":{\"total\":1,\"next\":null}}";
}

const std::string& servers_doc() {
  static const std::string doc = make_servers(1 << 20);
  return doc;
}
const std::string& any_doc() {
  static const std::string doc = make_any(1 << 20);
  return doc;
}

void BM_DecodeServers(benchmark::State& state) {
  const std::string& doc = servers_doc();
  for (auto _ : state) {
    auto servers = json::decode<std::vector<bench::Server>>(doc);
    benchmark::DoNotOptimize(servers);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_EncodeServers(benchmark::State& state) {
  const std::string& doc = servers_doc();
  auto servers = json::decode<std::vector<bench::Server>>(doc).value();
  for (auto _ : state) {
    std::string out;
    out.reserve(doc.size());
    json::encode_to(out, servers);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// The record path for a reply: decode into the records, write them again.
void BM_ReencodeServers(benchmark::State& state) {
  const std::string& doc = servers_doc();
  for (auto _ : state) {
    auto servers = json::decode<std::vector<bench::Server>>(doc);
    std::string out;
    out.reserve(doc.size());
    json::encode_to(out, *servers);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// The same reply through the one-pass filter, which has every record's members to put back
// in table order here.
void BM_TranscodeServers(benchmark::State& state) {
  const std::string& doc = servers_doc();
  const auto reference = json::encode(*json::decode<std::vector<bench::Server>>(doc));
  auto once = json::transcode<std::vector<bench::Server>>(doc);
  if (!once || once->text != reference) {
    state.SkipWithError("the one-pass filter and the records disagree");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(json::transcode<std::vector<bench::Server>>(doc));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_ReencodeAny(benchmark::State& state) {
  const std::string& doc = any_doc();
  for (auto _ : state) {
    auto out = json::reencode_any(doc);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// The same document through the tree path alone (an Any read by the decoder, then written),
// which reencode_any falls back to for what its one pass does not take.
void BM_ReencodeAnyThroughTree(benchmark::State& state) {
  const std::string& doc = any_doc();
  for (auto _ : state) {
    auto out = json::detail::reencode_any_tree(doc);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// The member sort under the three writers that put members in key order, by insertion and
// by std::stable_sort, for objects of state.range(0) members in a shuffled order: where the
// two cross is where member_order.h switches. Members are entries of a few words whose keys
// sit in a buffer, as in the one-pass writers.
struct SortedMember {
  std::uint32_t key_offset, key_size;
  std::size_t text_start, end;
};

template <bool Insertion>
void BM_MemberSort(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(n));
  std::string keys;
  std::vector<SortedMember> members;
  for (std::size_t i : order) {
    // Keys like a record's: a shared stem, then what tells them apart.
    const std::string key = "member_" + std::to_string(100 + i);
    members.push_back({static_cast<std::uint32_t>(keys.size()),
                       static_cast<std::uint32_t>(key.size()), i * 16, i * 16 + 12});
    keys += key;
  }
  const auto less = [&keys](const SortedMember& a, const SortedMember& b) {
    return std::string_view(keys).substr(a.key_offset, a.key_size) <
           std::string_view(keys).substr(b.key_offset, b.key_size);
  };
  std::vector<SortedMember> work(n);
  for (auto _ : state) {
    std::copy(members.begin(), members.end(), work.begin());
    if constexpr (Insertion) {
      json::detail::insertion_sort(work.begin(), work.end(), less);
    } else {
      std::stable_sort(work.begin(), work.end(), less);
    }
    benchmark::DoNotOptimize(work.data());
  }
}

BENCHMARK(BM_DecodeServers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeServers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReencodeServers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscodeServers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReencodeAny)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReencodeAnyThroughTree)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_MemberSort, true)->DenseRange(4, 32, 4)->Arg(48)->Arg(64);
BENCHMARK_TEMPLATE(BM_MemberSort, false)->DenseRange(4, 32, 4)->Arg(48)->Arg(64);

}  // namespace

// Hostile form payloads through form parsing and address-list cleaning: ~10 MiB bodies of
// commas, of one address repeated, of empty pairs of one name or of two in turn, and of
// distinct names. Bytes are counted on the body. Besides the rate, each benchmark reports the
// peak of heap bytes live at once beyond what the input itself holds ("peak_per_byte", per
// byte of body), which is what bounds the memory one request can take.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>

#include "internal/zenfa/request_payload.h"
#include "internal/zenfa/utils.h"
#include "platform/http/form.h"
#include "tests/support/heap_peak.h"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;

constexpr std::size_t kBody = 10 << 20;

// The hostile bodies, each just under the form limit.
std::string commas() { return "ip=" + std::string(9 << 20, ','); }

std::string ones() {
  std::string s = "ip=1";
  while (s.size() < 8'000'000) s += ",1";
  return s;
}

std::string empty_pairs() {
  std::string s;
  while (s.size() + 2 <= kBody) s += "a&";
  return s;
}

std::string alternating_pairs() {
  std::string s;
  while (s.size() + 4 <= kBody) s += "a&b&";
  return s;
}

// a=1&b=1&...&z=1&A=1&...&ba=1&...: every name once.
std::string distinct_names() {
  static constexpr std::string_view digits =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  for (std::size_t n = 0;; ++n) {
    std::string name;
    for (std::size_t k = n;; k = k / digits.size() - 1) {
      name += digits[k % digits.size()];
      if (k < digits.size()) break;
    }
    if (s.size() + name.size() + 3 > kBody) break;
    s += name;
    s += "=1&";
  }
  return s;
}

const std::string& input(int which) {
  static const std::string inputs[] = {commas(), ones(), empty_pairs(), distinct_names(),
                                       alternating_pairs()};
  return inputs[which];
}

const char* input_name(int which) {
  static const char* names[] = {"commas", "ones", "empty_pairs", "distinct_names",
                                "alternating_pairs"};
  return names[which];
}

// Peak heap bytes beyond those live when it began, per byte of `bytes`.
double peak_per_byte(std::size_t bytes, const std::function<void()>& work) {
  return static_cast<double>(heap_peak::during(work)) / static_cast<double>(bytes);
}

http::IncomingRequest form_request(const std::string& body, http::Context& ctx) {
  http::IncomingRequest::Head head;
  head.method(boost::beast::http::verb::post);
  head.target("/servers");
  head.set(boost::beast::http::field::content_type, "application/x-www-form-urlencoded");
  head.set(boost::beast::http::field::content_length, std::to_string(body.size()));
  return http::IncomingRequest(std::move(head), *platform::url::parse_request_uri("/servers"),
                               "127.0.0.1:1", http::Body(body), ctx);
}

void run(asio::awaitable<void> work) {
  asio::io_context ioc;
  asio::co_spawn(ioc, std::move(work), asio::detached);
  ioc.run();
}

// What a server route's check does with a form: read it, clean its address list.
asio::awaitable<void> check_form(http::IncomingRequest& req) {
  if (auto body = co_await zenfa::read_form(req); !body) co_return;
  auto list = zenfa::SeparateString(req.form->get("ip"));
  benchmark::DoNotOptimize(list);
  req.set_read_body();
}

void BM_SeparateString(benchmark::State& state) {
  const std::string& body = input(static_cast<int>(state.range(0)));
  const std::string_view list = std::string_view(body).substr(3);  // after "ip="
  double peak = 0;
  for (auto _ : state) {
    peak = std::max(peak, peak_per_byte(list.size(), [&] {
                      auto got = zenfa::SeparateString(list);
                      benchmark::DoNotOptimize(got);
                    }));
  }
  state.SetLabel(input_name(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
  state.counters["peak_per_byte"] = peak;
}
BENCHMARK(BM_SeparateString)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

void BM_ParseForm(benchmark::State& state) {
  const std::string& body = input(static_cast<int>(state.range(0)));
  double peak = 0;
  for (auto _ : state) {
    http::Context ctx;
    http::IncomingRequest req = form_request(body, ctx);
    peak = std::max(peak, peak_per_byte(body.size(), [&] {
                      run([&]() -> asio::awaitable<void> {
                        benchmark::DoNotOptimize(co_await http::parse_form(req));
                      }());
                    }));
  }
  state.SetLabel(input_name(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["peak_per_byte"] = peak;
}
BENCHMARK(BM_ParseForm)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_FormCheck(benchmark::State& state) {
  const std::string& body = input(static_cast<int>(state.range(0)));
  double peak = 0;
  for (auto _ : state) {
    http::Context ctx;
    http::IncomingRequest req = form_request(body, ctx);
    peak = std::max(peak, peak_per_byte(body.size(), [&] { run(check_form(req)); }));
  }
  state.SetLabel(input_name(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["peak_per_byte"] = peak;
}
BENCHMARK(BM_FormCheck)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

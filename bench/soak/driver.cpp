#include "bench/soak/driver.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace soak {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What became of one request besides an HTTP status.
constexpr int kLeft = -1;     // the client left on purpose, mid-request or mid-reply
constexpr int kIoError = -2;  // the connection failed where a reply was expected
constexpr int kTimeout = -3;  // no reply within the time limit
// In exchange() this covers the connect, and then afresh the write and read together, so one
// attempt on a new connection may take up to twice as long. In leave() a single span covers the
// whole visit.
constexpr auto kTimeLimit = 10s;

// Negative codes get a word, anything else is printed as the status number. summary() uses these
// words as group keys, so a changed word has to be changed there too.
std::string outcome_name(int outcome) {
  switch (outcome) {
    case kLeft:
      return "left";
    case kIoError:
      return "io-error";
    case kTimeout:
      return "timeout";
    default:
      return std::to_string(outcome);
  }
}

// One client's keep-alive connection, opened when first needed and after every close.
struct Connection {
  // Empty means closed. exchange() relies on this to tell a reused connection from a new one, so a
  // failed or finished stream is reset and not just closed.
  std::optional<beast::tcp_stream> stream;
  // May hold bytes read beyond the end of a reply, so it belongs to the current stream and is
  // cleared when a new one is opened.
  beast::flat_buffer buffer;
};

class Driver;
using Action = std::function<asio::awaitable<int>(Driver&, Connection&)>;

// One entry of the mix. The action performs a single request and returns either an HTTP status or
// one of the negative codes; the weight counts relative to the sum of all weights.
struct Kind {
  std::string name;
  double weight;
  Action action;
};

// Holds the loop and all state the clients share. The actions receive a reference to it and build
// their requests from its public methods.
class Driver {
 public:
  // The maximum duration starts to count here, not in run(). The signals are registered here as
  // well, and one that arrives before the first wait is queued for it.
  explicit Driver(const DriverOptions& options)
      : options_(options),
        endpoint_(asio::ip::make_address("127.0.0.1"), options.port),
        kinds_(make_kinds()),
        counts_(kinds_.size()),
        resume_(io_, Clock::time_point::max()),
        deadline_(io_, options.max_duration),
        signals_(io_, SIGUSR1, SIGUSR2, SIGTERM) {
    // The constructor of signal_set takes at most three signals, so the fourth is added
    // separately.
    signals_.add(SIGINT);
    std::vector<double> weights;
    for (const Kind& k : kinds_) weights.push_back(k.weight);
    // Draws an index into kinds_, so the weights must stay in the same order. They are normalised
    // by their sum: with a total of 94, a weight of 16 comes to about 17% of the requests.
    pick_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }

  // Blocks until the last client has ended. The clients start to run only inside io_.run(), after
  // workers_ has been set, so the countdown in client() begins at the full number.
  int run() {
    deadline_.async_wait([this](error_code ec) {
      if (!ec) stop();
    });
    wait_for_signal();
    workers_ = options_.connections;
    for (int i = 0; i < options_.connections; ++i) {
      asio::co_spawn(io_, client(i), asio::detached);
    }
    io_.run();
    print_final();
    return 0;
  }

  // A request with the valid token (or `token`), sent on `conn`, which is reopened when it
  // closed; a reused connection that fails before any reply is tried once more afresh.
  asio::awaitable<int> exchange(Connection& conn, bhttp::verb method, std::string target,
                                std::string body = "", std::string content_type = "",
                                std::optional<std::string> token = std::nullopt,
                                bool close = false) {
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::authorization, "Bearer " + token.value_or(options_.token));
    if (!content_type.empty()) req.set(bhttp::field::content_type, content_type);
    req.body() = std::move(body);
    req.keep_alive(!close);
    // Derives Content-Length from the body, so it has to come after the body is set.
    req.prepare_payload();
    for (int attempt = 0;; ++attempt) {
      // Read before the stream is opened below. On a second attempt the stream is new, so this is
      // false and a further failure is returned, which limits the loop to two attempts.
      bool reused = conn.stream.has_value();
      error_code ec;
      if (!reused) {
        conn.stream.emplace(io_);
        // Bytes left over from the previous connection would otherwise be parsed as the start of
        // the next reply.
        conn.buffer.clear();
        conn.stream->expires_after(kTimeLimit);
        co_await conn.stream->async_connect(endpoint_,
                                            asio::redirect_error(asio::use_awaitable, ec));
      }
      // Declared inside the loop so that a second attempt parses into an empty message.
      bhttp::response<bhttp::string_body> res;
      if (!ec) {
        conn.stream->expires_after(kTimeLimit);
        co_await bhttp::async_write(*conn.stream, req,
                                    asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) {
        co_await bhttp::async_read(*conn.stream, conn.buffer, res,
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) {
        conn.stream.reset();
        // A server may close a kept-alive connection between two requests, which shows only when
        // the next one fails. A timeout is excluded and goes back to the caller as the outcome.
        if (reused && attempt == 0 && ec != beast::error::timeout) {
          ++resent_;
          continue;
        }
        co_return ec == beast::error::timeout ? kTimeout : kIoError;
      }
      // The server will not take another request on this connection; dropping it makes the next
      // exchange open a new one.
      if (!res.keep_alive()) conn.stream.reset();
      co_return static_cast<int>(res.result_int());
    }
  }

  // Sends `bytes` on a connection of its own, waits `linger`, reads `read_at_least` bytes
  // of the reply, then closes without waiting for the rest: kLeft, or the status of a reply
  // that ended before that many bytes.
  asio::awaitable<int> leave(std::string bytes, std::chrono::milliseconds linger,
                             std::size_t read_at_least) {
    beast::tcp_stream stream(io_);
    error_code ec;
    stream.expires_after(kTimeLimit);
    co_await stream.async_connect(endpoint_, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      co_await asio::async_write(stream, asio::buffer(bytes),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    // Keeps the connection open for a while, so that the server has time to start on the request
    // before the client goes.
    if (!ec && linger.count() > 0) {
      asio::steady_timer timer(io_, linger);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    int outcome = kLeft;
    if (!ec && read_at_least > 0) {
      std::string got(read_at_least, '\0');
      // Completes when the buffer is full or the stream fails. A full buffer leaves ec clear, and
      // the outcome stays kLeft.
      std::size_t n = co_await asio::async_read(stream, asio::buffer(got),
                                                asio::redirect_error(asio::use_awaitable, ec));
      // A reply shorter than that (an error reply, as while the store is away) came whole:
      // the request asks for the connection to close after it.
      if (ec == asio::error::eof && n >= 12 && got.starts_with("HTTP/1.1 ")) {
        // The prefix is 9 characters long and the status takes the next 3, hence the minimum of 12
        // bytes: "HTTP/1.1 503" gives 503.
        outcome = std::atoi(got.substr(9, 3).c_str());
        // The end of the stream was expected in this case; left set, it would be counted as an I/O
        // error.
        ec = {};
      }
    }
    error_code ignored;
    stream.socket().close(ignored);
    co_return ec ? (ec == beast::error::timeout ? kTimeout : kIoError) : outcome;
  }

  // Each line in `extra` must bring its own line ending, because the empty line that closes the
  // header follows directly. A body can be appended to the result.
  std::string head(std::string_view method, std::string_view target,
                   std::string_view extra = "") const {
    return std::string(method) + " " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + options_.token + "\r\n" +
           std::string(extra) + "\r\n";
  }

  // Uniform over 0 to n - 1, so n must be at least 1.
  int number(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string site() { return "soak-" + std::to_string(number(100)) + ".example"; }

 private:
  static std::vector<Kind> make_kinds();

  asio::awaitable<void> client(int index) {
    Connection conn;
    // The time between two requests of one client, so that all clients together reach the rate: 20
    // connections at 100 requests per second give 0.2 s each. A rate of zero or less turns pacing
    // off, and each client sends again as soon as its last request is done.
    auto interval = options_.rate > 0
                        ? std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(options_.connections / options_.rate))
                        : Clock::duration::zero();
    // Spreads the clients evenly over one interval. With 20 connections and 0.2 s they are 10 ms
    // apart; client 3 begins at 30 ms, and as the loop adds an interval first, it sends at 230 ms.
    Clock::time_point next = Clock::now() + interval * index / options_.connections;
    asio::steady_timer pace(io_);
    error_code ec;
    while (!stopping_) {
      if (paused_) {
        // Nothing can run between the test of paused_ and this wait, as there is only one thread,
        // so the cancel that wakes it cannot be missed.
        co_await resume_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Restarts the schedule, so that the time spent paused is not made up for with extra
        // requests.
        next = Clock::now();
        continue;
      }
      if (interval > Clock::duration::zero()) {
        // The backlog is capped at one second. If a reply took 5 s at an interval of 0.2 s, the
        // client catches up on about a second's worth of requests and gives up the rest.
        next = std::max(next + interval, Clock::now() - 1s);  // no bursts after a stall
        pace.expires_at(next);
        co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Either flag may have changed during the wait. Without this check a request could start
        // after the pause had been announced.
        if (stopping_ || paused_) continue;
      }
      std::size_t k = pick_(rng_);
      ++busy_;
      int outcome = co_await kinds_[k].action(*this, conn);
      --busy_;
      // Counted before the pause may be announced, so that the printed totals include this last
      // request.
      ++counts_[k][outcome];
      // While a pause is pending, the client that finishes the last running request reports it;
      // the line therefore means that nothing is in flight.
      if (paused_ && busy_ == 0) announce_pause();
    }
    // The waits on the deadline and the signals would keep io_.run() from returning after the last
    // client has left.
    if (--workers_ == 0) {
      deadline_.cancel();
      signals_.cancel();
    }
  }

  // Each wait delivers one signal, so the handler arms the next one itself. After a cancel it
  // returns without doing so, which ends the chain.
  void wait_for_signal() {
    signals_.async_wait([this](error_code ec, int number) {
      if (ec) return;
      if (number == SIGUSR1 && !paused_) {
        paused_ = true;
        // With no request running, no client would come by to announce the pause, so it is done
        // here.
        if (busy_ == 0) announce_pause();
      } else if (number == SIGUSR2 && paused_) {
        // The flag is cleared before the waiting clients are woken, as they test it again and
        // would otherwise go back to waiting.
        paused_ = false;
        resume_.cancel();
      } else if (number == SIGTERM || number == SIGINT) {
        stop();
      }
      wait_for_signal();
    });
  }

  // Ends the run gently: requests in progress are completed, and clients see the flag at their
  // next check. Paused ones have to be woken, since resume_ does not expire by itself.
  void stop() {
    stopping_ = true;
    resume_.cancel();
  }

  void announce_pause() {
    std::printf("paused %s\n", summary().c_str());
    // Output to a pipe or file is buffered in blocks; the flush lets a reader that waits for this
    // line see it at once.
    std::fflush(stdout);
  }

  // Counts so far in a few groups: "requests=N 2xx=.. 3xx=.. 4xx=.. 5xx=.. left=.. ...".
  std::string summary() const {
    // Groups start at zero so that each of them is printed even if nothing fell into it, which
    // keeps the line's fields fixed.
    std::map<std::string, long> groups{{"2xx", 0},  {"3xx", 0},      {"4xx", 0},    {"5xx", 0},
                                       {"left", 0}, {"io-error", 0}, {"timeout", 0}};
    long total = 0;
    for (const auto& by_outcome : counts_) {
      for (auto [outcome, n] : by_outcome) {
        total += n;
        // A status is grouped by its first digit, 503 / 100 = 5 giving "5xx"; the negative codes
        // go by their names.
        groups[outcome > 0 ? std::to_string(outcome / 100) + "xx" : outcome_name(outcome)] += n;
      }
    }
    std::string out = "requests=" + std::to_string(total);
    for (const char* g : {"2xx", "3xx", "4xx", "5xx", "left", "io-error", "timeout"}) {
      out += " " + std::string(g) + "=" + std::to_string(groups[g]);
    }
    return out;
  }

  void print_final() const {
    std::printf("final %s\n", summary().c_str());
    std::printf("%-30s %10s  %s\n", "kind", "requests", "outcomes");
    // Sums the outcomes over all kinds. The map is ordered by code, so timeout, io-error and left
    // come ahead of the statuses.
    std::map<int, long> by_status;
    for (std::size_t k = 0; k < kinds_.size(); ++k) {
      long n = 0;
      std::string outcomes;
      for (auto [outcome, count] : counts_[k]) {
        n += count;
        by_status[outcome] += count;
        outcomes +=
            (outcomes.empty() ? "" : ", ") + outcome_name(outcome) + " " + std::to_string(count);
      }
      std::printf("%-30s %10ld  %s\n", kinds_[k].name.c_str(), n, outcomes.c_str());
    }
    std::string statuses;
    for (auto [outcome, count] : by_status) {
      statuses +=
          (statuses.empty() ? "" : ", ") + outcome_name(outcome) + " " + std::to_string(count);
    }
    std::printf("by status: %s\n", statuses.c_str());
    std::printf("sent again on a new connection after a kept-alive one failed: %ld\n", resent_);
    std::fflush(stdout);
  }

  DriverOptions options_;
  // Members are initialised in this order: the timers and the signal set need io_, and counts_
  // takes its size from kinds_. The 1 tells Asio that a single thread runs the loop.
  asio::io_context io_{1};
  tcp::endpoint endpoint_;
  std::vector<Kind> kinds_;
  std::vector<std::map<int, long>> counts_;  // per kind: outcome -> count
  std::discrete_distribution<std::size_t> pick_;
  // The fixed seed repeats the same sequence of draws in every run. Which client gets which draw
  // still depends on the timing of the replies.
  std::mt19937 rng_{20240601};
  asio::steady_timer resume_;    // never expires; cancelled to wake paused clients
  asio::steady_timer deadline_;  // the maximum duration
  asio::signal_set signals_;
  bool paused_ = false;
  bool stopping_ = false;
  // Actions in progress; a pause is complete when this reaches zero.
  int busy_ = 0;
  // Clients that have not ended yet; the one that brings it to zero releases the loop.
  int workers_ = 0;
  long resent_ = 0;
};

constexpr const char* kJson = "application/json";

// The arguments are pasted in unescaped, so they must not contain quotes or backslashes. `ip` may
// come with or without a port, and a fixed IPv6 address is added after it.
std::string website_payload(const std::string& domain, const std::string& ip) {
  return R"({"domain":")" + domain + R"(","subdomain":["www.)" + domain + R"("],"ip":[")" + ip +
         R"(","[2001:db8::7]:443"],"settings":{"rulesets":{"r1":true},"loadbalancer":)"
         R"({"force_https":true,"cache_static_files":true,"certs_issuer":"letsencrypt"}}})";
}

// The mix: weights are relative. Sites are drawn from soak-0..99.example, so the store
// holds at most a hundred records however long the soak runs.
std::vector<Kind> Driver::make_kinds() {
  using V = bhttp::verb;
  // Names dev-0 to dev-49. The actions capture this by value, since they outlive the call that
  // creates them.
  auto device = [](Driver& d) { return "dev-" + std::to_string(d.number(50)); };
  return {
      {"pass-through", 16,
       [device](Driver& d, Connection& c) {
         // The coroutine starts only when it is awaited, after this lambda has returned. That
         // works because exchange() takes its strings by value; a view of the temporary target
         // would dangle.
         return d.exchange(c, V::get, "/v1.0/device/" + device(d) + "/statistics");
       }},
      {"pass-through, new connection", 4,
       [device](Driver& d, Connection&) -> asio::awaitable<int> {
         // This lambda has to be a coroutine itself, so that `fresh` lives until the exchange is
         // over. As the connection is new each time, a failure here is not retried.
         Connection fresh;
         co_return co_await d.exchange(fresh, V::get, "/v1.0/device/" + device(d) + "/events", "",
                                       "", std::nullopt, true);
       }},
      {"pass-through DELETE", 2,
       [device](Driver& d, Connection& c) {
         return d.exchange(c, V::delete_, "/v1.0/device/" + device(d));
       }},
      {"pass-through components", 2,
       [](Driver& d, Connection& c) { return d.exchange(c, V::get, "/v1.0/component"); }},
      {"filtered device list", 8,
       [](Driver& d, Connection& c) { return d.exchange(c, V::get, "/v1.0/device"); }},
      {"filtered website list", 8,
       [](Driver& d, Connection& c) { return d.exchange(c, V::get, "/v1.0/website"); }},
      {"filtered website", 5,
       [](Driver& d, Connection& c) { return d.exchange(c, V::get, "/v1.0/website/" + d.site()); }},
      {"filtered version", 2,
       [](Driver& d, Connection& c) { return d.exchange(c, V::get, "/v1.0/version"); }},
      {"website save (PUT)", 10,
       [](Driver& d, Connection& c) {
         // Drawn once and kept, because path and payload must name the same site and a second call
         // to site() would draw another.
         std::string site = d.site();
         return d.exchange(c, V::put, "/v1.0/website/" + site,
                           website_payload(site, "10.0.0.7:443"), kJson);
       }},
      {"website save (POST)", 4,
       [](Driver& d, Connection& c) {
         return d.exchange(c, V::post, "/v1.0/website", website_payload(d.site(), "10.0.0.8"),
                           kJson);
       }},
      {"website delete", 5,
       [](Driver& d, Connection& c) {
         return d.exchange(c, V::delete_, "/v1.0/website/" + d.site());
       }},
      {"wrong token", 4,
       [](Driver& d, Connection& c) {
         return d.exchange(c, V::get, "/v1.0/device/dev-1/statistics", "", "",
                           std::string("wrong-token"));
       }},
      {"unknown path", 3,
       [](Driver& d, Connection& c) { return d.exchange(c, V::get, "/v1.0/nothing/here"); }},
      {"refused payload (loopback)", 4,
       [](Driver& d, Connection& c) {
         std::string site = d.site();
         return d.exchange(c, V::put, "/v1.0/website/" + site,
                           website_payload(site, "127.0.0.1:443"), kJson);
       }},
      {"upstream 500", 3,
       [](Driver& d, Connection& c) {
         return d.exchange(c, V::get, "/v1.0/user/fail500/statistics");
       }},
      {"upstream 500, website save", 2,
       [](Driver& d, Connection& c) {
         return d.exchange(c, V::put, "/v1.0/website/fail500.example",
                           website_payload("fail500.example", "10.0.0.9"), kJson);
       }},
      {"upstream reset", 2,
       [](Driver& d, Connection& c) {
         return d.exchange(c, V::get, "/v1.0/server/reset/statistics");
       }},
      {"upstream reset, website save", 1,
       [](Driver& d, Connection& c) {
         return d.exchange(c, V::put, "/v1.0/website/reset.example",
                           website_payload("reset.example", "10.0.0.9"), kJson);
       }},
      // Half a body, then gone: once on a hooked route (the body is read whole before
      // forwarding) and once on one without hooks (the body streams to the upstream).
      {"client left mid-request", 3,
       [](Driver& d, Connection&) {
         std::string site = d.site();
         std::string body = website_payload(site, "10.0.0.7:443");
         bool hooked = d.number(2) == 0;
         // The announced length is twice what is sent: a body of 200 bytes is declared as 400, so
         // the server is still waiting for the rest when the client closes.
         std::string bytes =
             d.head(hooked ? "PUT" : "POST", hooked ? "/v1.0/website/" + site : "/v1.0/device",
                    "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size() * 2) + "\r\n") +
             body;
         return d.leave(std::move(bytes), 50ms, 0);
       }},
      {"client left before reply", 3,
       [](Driver& d, Connection&) {
         return d.leave(d.head("GET", "/v1.0/device/slow/events"), 100ms, 0);
       }},
      {"client left mid-reply", 3,
       [](Driver& d, Connection&) {
         // The request to close matters for short replies: leave() then sees the stream end and
         // returns the status. On a connection kept open it would wait for the 16384 bytes until
         // the time limit.
         return d.leave(d.head("GET", "/v1.0/device/big/events", "Connection: close\r\n"), 0ms,
                        16384);
       }},
  };
}

}  // namespace

// Blocks the calling thread for the whole run and returns 0 when it ends; failed requests show in
// the printed report, not in the return value.
int drive(const DriverOptions& options) {
  Driver driver(options);
  return driver.run();
}

}  // namespace soak

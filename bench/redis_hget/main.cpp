// HGET round trips per second through our store client against redis-benchmark, at the
// same number of requests in flight and on the same server, one client thread each. Our
// client pipelines the concurrent commands on one connection, so its peer is
// redis-benchmark on one connection with as many commands in flight (-c 1 -P C): like ours,
// one write carries a batch and one read brings its replies. The figure of redis-benchmark
// with a connection per concurrent request and no pipelining (-c C) stands beside it.
//   bench_redis_hget [--port N] [--seconds S] [--concurrency C]...
// Without --port, starts a redis-server; without --concurrency, runs 1, 16 and 64. Both
// clients run on the CPUs this process may use (bench/redis_hget.sh pins it, and the
// server, with taskset).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis/client.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

int free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A redis-server of our own, killed when the benchmark ends.
struct Server {
  pid_t pid = -1;
  explicit Server(int port) {
    pid = ::fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::string p = std::to_string(port);
      ::execlp("redis-server", "redis-server", "--port", p.c_str(), "--bind", "127.0.0.1", "--save",
               "", "--appendonly", "no", nullptr);
      ::_exit(127);
    }
  }
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// `concurrency` coroutines, each sending HGETs one after the other until `stop` is set.
// A timer ends the run, so that the loop reads no clock of its own per command.
long hget_loops(asio::io_context& io, platform::redis::Client& client, int concurrency,
                Clock::duration length, long& failed) {
  long done = 0;
  bool stop = false;
  for (int i = 0; i < concurrency; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (!stop) {
            auto r = co_await client.hget("settings", "api-key");
            r ? ++done : ++failed;
          }
        },
        asio::detached);
  }
  asio::steady_timer timer(io, length);
  timer.async_wait([&](boost::system::error_code) { stop = true; });
  io.restart();
  io.run();
  return done;
}

double our_rate(const platform::redis::Config& base, int concurrency, double seconds) {
  asio::io_context io(1);
  platform::redis::Config config = base;
  // The bound redis-benchmark has (a connection per concurrent request); our client
  // pipelines the concurrent HGETs on one of them.
  config.pool_size = concurrency;
  platform::redis::Client client(io.get_executor(), config);
  long failed = 0;
  // Warm-up: the connection opened and the buffers grown before the clock starts.
  hget_loops(io, client, concurrency, std::chrono::milliseconds(300), failed);
  failed = 0;
  auto start = Clock::now();
  long done = hget_loops(
      io, client, concurrency,
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)), failed);
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::fprintf(stderr, "%ld failed commands\n", failed);
  return done / elapsed;
}

// redis-benchmark with `connections` connections, each with `pipeline` commands in flight.
double tool_rate(int port, int connections, int pipeline, long requests) {
  std::string cmd = fmt::format(
      "redis-benchmark -h 127.0.0.1 -p {} -c {} -P {} -n {} --threads 1 -q HGET settings api-key",
      port, connections, pipeline, requests);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  // The last "NNN requests per second" figure of the output.
  auto at = out.rfind(" requests per second");
  if (at == std::string::npos) return 0;
  auto from = out.rfind(' ', at - 1);
  return std::atof(out.substr(from + 1, at - from - 1).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  double seconds = 2.5;
  std::vector<int> levels;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") port = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    if (a == "--concurrency") levels.push_back(std::max(1, std::atoi(argv[i + 1])));
  }
  if (levels.empty()) levels = {1, 16, 64};
  std::unique_ptr<Server> server;
  if (port == 0) {
    port = free_port();
    server = std::make_unique<Server>(port);
  }
  platform::redis::Config config;
  config.address = fmt::format("127.0.0.1:{}", port);
  {
    asio::io_context io;
    platform::redis::Client client(io.get_executor(), config);
    bool ok = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await client.command("HSET", "settings", "api-key", "bench-token-0123456789");
          ok = r.has_value();
        },
        asio::detached);
    io.run();
    if (!ok) {
      std::fprintf(stderr, "cannot reach redis-server on port %d\n", port);
      return 1;
    }
  }
  std::printf("%-12s %14s %16s %7s %16s %7s\n", "concurrency", "ours (req/s)", "-c 1 -P C", "ratio",
              "-c C", "ratio");
  for (int c : levels) {
    double ours = our_rate(config, c, seconds);
    long requests = std::max<long>(10000, static_cast<long>(ours * seconds));
    double piped = tool_rate(port, 1, c, requests);
    double plain = tool_rate(port, c, 1, requests);
    std::printf("%-12d %14.0f %16.0f %7.2f %16.0f %7.2f\n", c, ours, piped,
                piped > 0 ? ours / piped : 0.0, plain, plain > 0 ? ours / plain : 0.0);
    std::fflush(stdout);
  }
  return 0;
}

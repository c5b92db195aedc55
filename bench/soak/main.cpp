// The helper of bench/soak.sh: the soak's fake upstream, its traffic driver, or free ports.
//
// Usage: soak_traffic upstream PORT
//          serves until killed; prints "listening PORT" once it accepts connections
//        soak_traffic drive PORT TOKEN CONNECTIONS RATE MAX_SECONDS
//          sends traffic to the gateway on 127.0.0.1:PORT (see driver.h)
//        soak_traffic --free-ports N
//          prints N currently free loopback ports
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/soak/driver.h"
#include "bench/soak/upstream.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

tcp::endpoint loopback(int port) {
  return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

int usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s upstream PORT | drive PORT TOKEN CONNECTIONS RATE MAX_SECONDS"
               " | --free-ports N\n",
               self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--free-ports") {
    asio::io_context io(1);
    std::vector<tcp::acceptor> held;  // held open together, so the ports differ
    for (int i = 0; i < std::atoi(args[1].c_str()); ++i) {
      held.emplace_back(io, loopback(0));
      std::printf("%u\n", held.back().local_endpoint().port());
    }
    return 0;
  }
  if (args.size() == 2 && args[0] == "upstream") {
    asio::io_context io(1);
    tcp::acceptor acceptor(io, loopback(std::atoi(args[1].c_str())));
    std::printf("listening %u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    soak::serve_upstream(io, std::move(acceptor));
    return 0;
  }
  if (args.size() == 6 && args[0] == "drive") {
    soak::DriverOptions options;
    options.port = static_cast<unsigned short>(std::atoi(args[1].c_str()));
    options.token = args[2];
    options.connections = std::atoi(args[3].c_str());
    options.rate = std::atof(args[4].c_str());
    options.max_duration = std::chrono::seconds(std::atoi(args[5].c_str()));
    if (options.port == 0 || options.connections < 1) return usage(argv[0]);
    return soak::drive(options);
  }
  return usage(argv[0]);
}

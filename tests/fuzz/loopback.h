// A listening socket on 127.0.0.1 and the io_context that serves it, made once per fuzz
// process and kept for every input: the network targets pass their input through a real
// loopback connection, so what they test is the code path that serves real peers.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <utility>

namespace fuzz {

struct Loopback {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor{ioc, {boost::asio::ip::address_v4::loopback(), 0}};
  unsigned short port() const { return acceptor.local_endpoint().port(); }
};

// The process's one loopback; never destroyed, so no exit-time order matters.
inline Loopback& loopback() {
  static Loopback* const instance = new Loopback;
  return *instance;
}

// A connected pair of sockets on the loopback: the client's end, then the server's. Made
// with the context's own waits, which go on when a signal interrupts them (libFuzzer's
// timer sends some); leaves the context ready to run again.
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> connected_pair(
    Loopback& loop) {
  namespace asio = boost::asio;
  asio::ip::tcp::socket client(loop.ioc), server(loop.ioc);
  boost::system::error_code connected, accepted;
  client.async_connect(loop.acceptor.local_endpoint(),
                       [&](boost::system::error_code ec) { connected = ec; });
  loop.acceptor.async_accept(server, [&](boost::system::error_code ec) { accepted = ec; });
  loop.ioc.restart();
  loop.ioc.run();
  loop.ioc.restart();
  if (connected || accepted) std::abort();
  return {std::move(client), std::move(server)};
}

}  // namespace fuzz

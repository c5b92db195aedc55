// A listening socket on 127.0.0.1 and the io_context that serves it, made once per fuzz
// process and kept for every input: the network targets pass their input through a real
// loopback connection, so what they test is the code path that serves real peers.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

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

}  // namespace fuzz

// The soak's loopback upstream: keep-alive replies for every route kind the traffic driver
// sends, including the failing ones (a 500, a reset connection, a slow and a large reply).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace soak {

// Serves on `acceptor` from `io` until the process is killed. Targets are told apart by
// what they contain:
//   "/fail500"      500 with a JSON error body, the connection kept
//   "/reset"        the connection reset without a reply
//   "/slow/"        a small reply after half a second
//   "/big/"         a reply of one MiB
//   GET  /v1.0/website, /v1.0/device   lists of websites or devices with unknown fields
//   GET, PUT, DELETE /v1.0/website/{domain}, POST /v1.0/website   that website
//   anything else   a small JSON object
void serve_upstream(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor);

}  // namespace soak

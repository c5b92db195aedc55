// The HTTP/1.x server: one coroutine per connection (on a multi-threaded io_context, or on
// one of a ServerPool's single-threaded ones), keep-alive, lazy request bodies and a
// context canceled when the client goes away. The time-outs are for request heads, idle
// connections, and the bytes read and dropped after a reply (the rest of a body that no
// one read, what a client sends to a connection that is closing); nothing that a handler
// reads or writes times out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/incoming_request.h"
#include "platform/http/response_writer.h"

namespace platform::http {

class ConnectionSet;

// Answers one request. It runs on the connection's thread; it may await anything but must
// not block. Exceptions are caught and close the connection.
using Handler = std::function<boost::asio::awaitable<void>(IncomingRequest&, ResponseWriter&)>;

// The largest request head; a larger one is answered with 431.
inline constexpr std::uint32_t max_header_bytes = 1 << 20;

// What is left of a request body that the handler did not read, when its reply's head goes
// out, is read and dropped after the reply if its length is known and at most this, so that
// the connection can serve the next request (as Go's server does); otherwise the head says
// "Connection: close". A closing connection reads and drops at most this much of what the
// client still sends, so that the reply is not lost to a reset.
inline constexpr std::uint64_t max_discard = 256 * 1024;
// How long after a reply those bytes are awaited, at most: ample for a client that is
// sending them (256 KiB take well under a second on all but very slow links), and all that
// a client that sends nothing holds the connection for.
inline constexpr std::chrono::seconds discard_timeout{5};

// Limits on clients that hold a connection without sending a request. Zero turns each off.
struct ServerOptions {
  // From the first byte of a request head to its end; a head not whole by then closes the
  // connection without a reply.
  std::chrono::steady_clock::duration header_timeout{};
  // For a connection with no request in progress, a new one before its first byte too.
  std::chrono::steady_clock::duration idle_timeout{};
};

// Accepts connections until the acceptor fails and returns that error. Connections go to
// `targets` in turn, each served on that executor without a strand: give each target a
// single thread.
boost::asio::awaitable<Error> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                          std::shared_ptr<const Handler> handler,
                                          std::vector<boost::asio::any_io_executor> targets,
                                          ServerOptions options = {});
// The same, each connection served on its set's executor and counted and listed in that set
// from its accept to its close.
boost::asio::awaitable<Error> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                          std::shared_ptr<const Handler> handler,
                                          std::vector<ConnectionSet*> targets,
                                          ServerOptions options = {});

// Serves one accepted connection until it closes. Nothing it meets ends more than the
// connection: an exception from the handler or below is logged and closes it. With a
// `set`, the connection is a member of it (counted by the caller's set->count_accepted()).
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Handler> handler,
                                              ServerOptions options = {},
                                              ConnectionSet* set = nullptr);

// Runs `ioc` until it stops. An exception that escapes a completion handler is logged and
// running goes on: one failed operation must not end every connection of the process.
void run_context(boost::asio::io_context& ioc);

// "host:port", "[v6]:port"; IPv4 clients of a dual-stack listener read as IPv4.
std::string format_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace platform::http

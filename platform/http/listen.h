// Opens a listening TCP socket on a "host:port" address, where an empty host means every
// local address (both IPv4 and IPv6 when the machine has IPv6).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error/error.h"

namespace platform::http {

// Errors read like "listen tcp :8080: bind: address already in use". Name resolution
// blocks: call it before serving starts.
Result<boost::asio::ip::tcp::acceptor> listen(boost::asio::any_io_executor executor,
                                              std::string_view address);

// Splits "host:port" / "[v6]:port" into host and port, with the errors of a host:port
// parser ("missing port in address", "too many colons in address", ...).
Result<std::pair<std::string, std::string>> split_host_port(std::string_view address);

// A port in digits, 0 to 65535; none for anything else (a name, a number out of range).
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace platform::http

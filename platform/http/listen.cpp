#include "platform/http/listen.h"

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/errc.hpp>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>

namespace platform::http {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

Error address_error(std::string_view address, std::string_view why) {
  std::string text = "address ";
  text += address;
  text += ": ";
  text += why;
  return Error(boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
               std::move(text));
}

Error listen_error(std::string_view address, std::string_view op, const error_code& ec) {
  std::string text = "listen tcp ";
  text += address;
  text += ": ";
  text += op;
  text += ": ";
  text += ec.message();
  // The system's texts start in upper case; log lines read better in the usual form.
  size_t first = text.size() - ec.message().size();
  if (first < text.size()) text[first] = static_cast<char>(std::tolower(text[first]));
  return Error(ec, std::move(text));
}

// How the system's resolver reads a port text: it skips leading blanks and takes a sign
// and digits for a port number, which it wraps around to some other port when it is
// outside 0 to 65535; any other text is a service name ("http").
struct ResolverPort {
  bool number = false;
  std::optional<uint16_t> port;  // a number in range
};

ResolverPort as_resolver_reads(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return {};
  unsigned long value = 0;  // stops growing once out of range
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return {};
    value = std::min(value * 10 + static_cast<unsigned long>(text[i] - '0'), 65536ul);
  }
  if (value > 65535 || (negative && value != 0)) return {true, std::nullopt};
  return {true, static_cast<uint16_t>(value)};
}

Error invalid_port(std::string_view port_text) {
  return wrap("listen tcp: ", address_error(port_text, "invalid port"));
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned port = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (err != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

Result<std::pair<std::string, std::string>> split_host_port(std::string_view hostport) {
  static constexpr std::string_view missing_port = "missing port in address";
  static constexpr std::string_view too_many_colons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return address_error(hostport, missing_port);
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return address_error(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return address_error(hostport, missing_port);
    if (end + 1 != i) {
      return address_error(hostport, hostport[end + 1] == ':' ? too_many_colons : missing_port);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return address_error(hostport, too_many_colons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return address_error(hostport, "unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return address_error(hostport, "unexpected ']' in address");
  }
  return std::pair<std::string, std::string>(std::string(host),
                                             std::string(hostport.substr(i + 1)));
}

Result<tcp::acceptor> listen(asio::any_io_executor executor, std::string_view address) {
  auto parts = split_host_port(address);
  if (!parts) return wrap("listen tcp: ", parts.error());
  const auto& [host, port_text] = *parts;

  error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    auto port = parse_port(port_text);
    if (!port) return invalid_port(port_text);
    endpoint = tcp::endpoint(tcp::v6(), *port);
  } else {
    // A number is checked here, so that the resolver only ever sees one in range; a
    // service name ("http") is left to the resolver.
    auto flags = tcp::resolver::passive;
    std::string service = port_text;
    if (ResolverPort read = as_resolver_reads(port_text); read.number) {
      if (!read.port) return invalid_port(port_text);
      service = std::to_string(*read.port);
      flags |= tcp::resolver::numeric_service;
    }
    asio::io_context resolver_context;
    tcp::resolver resolver(resolver_context);
    auto results = resolver.resolve(host, service, flags, ec);
    if (ec || results.empty()) {
      std::string text = "listen tcp: lookup " + host + ": " + ec.message();
      return Error(ec, std::move(text));
    }
    endpoint = results.begin()->endpoint();
  }

  tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this machine: every IPv4 address instead.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return listen_error(address, "socket", ec);
  if (endpoint.protocol() == tcp::v6() && host.empty()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return listen_error(address, "bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listen_error(address, "listen", ec);
  return acceptor;
}

}  // namespace platform::http

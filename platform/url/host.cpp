/*
 * Decodes the host[:port] text of an authority and, separately, splits such a text into its two
 * halves. parse_host sends text opening with '[' to the IPv6 branch and decodes other text in one
 * go; both branches check the port on the raw text, before escapes are decoded. split_host_port
 * applies the same port rule but reports nothing: its results are views into the caller's text.
 */
#include "platform/url/host.h"

#include "platform/text/quote.h"
#include "platform/url/error.h"
#include "platform/url/escape.h"
#include "platform/url/ip_literal.h"

namespace platform::url {
namespace {

platform::Error port_error(std::string_view colon_port) {
  std::string text = "invalid port ";
  text::append_quoted(text, colon_port);
  text += " after host";
  return platform::Error(errc::invalid_port, std::move(text));
}

// "[" address ["%25" zone] "]" [":" port]: the zone may use any escape it likes, the
// rest only escapes of non-ASCII bytes.
Result<std::string> parse_ip_literal(std::string_view host) {
  const std::size_t close = host.rfind(']');
  if (close == std::string_view::npos) {
    return platform::Error(errc::missing_bracket, "missing ']' in host");
  }
  const std::string_view colon_port = host.substr(close + 1);
  if (!valid_optional_port(colon_port)) return port_error(colon_port);

  std::string_view address = host.substr(1, close - 1);
  std::string_view zone;
  // Address and zone follow different escape rules, so they are cut apart before decoding.
  // "[fe80::1%25en0]:80" gives address "fe80::1" and zone "%25en0", which decodes to "%en0"; the
  // result is "[fe80::1%en0]:80".
  if (const auto z = address.find("%25"); z != std::string_view::npos) {
    zone = address.substr(z);
    address = address.substr(0, z);
  }
  auto decoded = unescape(address, Encoding::host);
  if (!decoded) return decoded.error();
  std::string decoded_zone;
  if (!zone.empty()) {
    auto z = unescape(zone, Encoding::zone);
    if (!z) return z.error();
    decoded_zone = std::move(*z);
  }
  if (auto ok = check_ip_literal(*decoded); !ok) return ok.error();

  std::string out;
  out.reserve(host.size());
  out += '[';
  out += *decoded;
  out += decoded_zone;
  out += ']';
  out += colon_port;  // digits only, nothing to decode
  return out;
}

}  // namespace

bool valid_optional_port(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> parse_host(std::string_view host) {
  if (!host.empty() && host[0] == '[') return parse_ip_literal(host);
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!valid_optional_port(colon_port)) return port_error(colon_port);
  }
  return unescape(host, Encoding::host);
}

void split_host_port(std::string_view host_port, std::string_view& host, std::string_view& port) {
  host = host_port;
  port = {};
  // The port has to go first, because brackets are dropped only when ']' is the last byte.
  // "[::1]:80" becomes "::1" and "80"; in "[::1]" the tail ":1]" is no port, so only the brackets
  // go.
  if (const auto colon = host.rfind(':');
      colon != std::string_view::npos && valid_optional_port(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
}

}  // namespace platform::url

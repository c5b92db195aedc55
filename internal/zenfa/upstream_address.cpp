#include "internal/zenfa/upstream_address.h"
#include "internal/zenfa/refusal.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/system/errc.hpp>
#include <span>

namespace zenfa {
namespace {

platform::Error refused(std::string_view address, std::string_view why) {
  return refuse(Refusal::upstream_address,
                fmt::format("upstream IP {} cannot be {}", address, why));
}

// True only for a "yes" from the store: a failed lookup must not refuse a payload. The
// lookup is bound to the request's context, so a client that goes away cancels it.
// (with_context cannot carry a Result<bool>: an Error converts explicitly to bool.)
boost::asio::awaitable<bool> in_cluster_set(platform::http::Context& ctx, std::string_view key,
                                            std::string_view host, platform::redis::Client& store) {
  if (ctx.canceled()) co_return false;
  auto executor = co_await boost::asio::this_coro::executor;
  auto lookup = store.sismember(key, host);
  auto member = co_await boost::asio::co_spawn(
      executor, std::move(lookup),
      boost::asio::bind_cancellation_slot(ctx.slot(), boost::asio::use_awaitable));
  co_return member&&* member;
}

using IPv4 = std::uint32_t;
using IPv6 = std::array<std::uint8_t, 16>;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_localhost_name(std::string_view s) {
  constexpr std::string_view kSuffix = ".localhost";
  return boost::beast::iequals(s, "localhost") ||
         (s.size() >= kSuffix.size() &&
          boost::beast::iequals(s.substr(s.size() - kSuffix.size()), kSuffix));
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One part of an IPv4 text, taken off the front of s up to the next '.', blank or the end:
// in decimal, or as inet_aton reads it (hex after 0x, octal after a leading 0). A bare "0x"
// is 0, as URL parsers read it. nullopt when the part is empty, holds a digit outside its
// base or does not fit 32 bits.
std::optional<std::uint64_t> read_ipv4_part(std::string_view& s, bool decimal) {
  unsigned base = 10;
  std::size_t i = 0;
  if (!decimal && s.size() >= 2 && s[0] == '0' && ascii_lower(s[1]) == 'x') {
    base = 16;
    i = 2;
  } else if (!decimal && !s.empty() && s[0] == '0') {
    base = 8;
  }
  const std::size_t first = i;
  std::uint64_t value = 0;
  for (; i < s.size() && s[i] != '.' && !is_blank(s[i]); ++i) {
    int digit = digit_value(s[i]);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    if (value > 0xffffffff) return std::nullopt;
  }
  if (i == first && base != 16) return std::nullopt;
  s.remove_prefix(i);
  return value;
}

// The IPv4 address of s in the shape inet_aton accepts: one to four parts, each but the
// last a byte, the last filling the bytes left, the text ending at the end or a blank.
std::optional<IPv4> read_ipv4(std::string_view s, bool decimal) {
  std::array<std::uint64_t, 4> parts{};
  std::size_t n = 0;
  for (;;) {
    auto part = read_ipv4_part(s, decimal);
    if (!part) return std::nullopt;
    parts[n++] = *part;
    if (s.empty() || is_blank(s.front())) break;
    if (n == parts.size()) return std::nullopt;  // a '.' after the fourth part
    s.remove_prefix(1);
  }
  IPv4 address = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (parts[i] > 0xff) return std::nullopt;
    address |= static_cast<IPv4>(parts[i]) << (24 - 8 * i);
  }
  const std::uint64_t last_max = n == 1 ? 0xffffffff : (std::uint64_t{1} << (8 * (5 - n))) - 1;
  if (parts[n - 1] > last_max) return std::nullopt;
  return address | static_cast<IPv4>(parts[n - 1]);
}

// An IPv6 address in any spelling inet_pton accepts, after its zone (from '%') is dropped:
// a zone names an interface, not another address.
std::optional<IPv6> parse_ipv6(std::string_view s) {
  s = s.substr(0, s.find('%'));
  std::array<char, INET6_ADDRSTRLEN + 1> text{};
  if (s.empty() || s.size() >= text.size()) return std::nullopt;
  std::copy(s.begin(), s.end(), text.begin());
  IPv6 address;
  if (inet_pton(AF_INET6, text.data(), address.data()) != 1) return std::nullopt;
  return address;
}

// s as an IPv6 address, or, when the whole is none, as one followed by ':' and a port. A
// text that is an address keeps its meaning: "::1:8080" is 0:0:0:0:0:0:1:8080.
std::optional<IPv6> read_ipv6(std::string_view s) {
  if (auto address = parse_ipv6(s)) return address;
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port = s.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return parse_ipv6(s.substr(0, colon));
}

std::optional<IPv4> mapped_ipv4(const IPv6& a) {
  constexpr std::array<std::uint8_t, 12> kPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kPrefix.begin(), kPrefix.end(), a.begin())) return std::nullopt;
  return IPv4{a[12]} << 24 | IPv4{a[13]} << 16 | IPv4{a[14]} << 8 | IPv4{a[15]};
}

// 127.0.0.0/8 or 0.0.0.0, which reaches this machine too.
bool is_local_ipv4(IPv4 a) { return a >> 24 == 127 || a == 0; }

// ::1, :: or an IPv4-mapped local address.
bool is_local_ipv6(const IPv6& a) {
  if (auto v4 = mapped_ipv4(a)) return is_local_ipv4(*v4);
  bool zero_head = std::all_of(a.begin(), a.end() - 1, [](std::uint8_t b) { return b == 0; });
  return zero_head && a[15] <= 1;
}

std::string ipv4_text(IPv4 a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, a >> 16 & 0xff, a >> 8 & 0xff, a & 0xff);
}

// The RFC 5952 text: lower case, no leading zeros, the first longest run of two or more zero
// groups as "::", an IPv4-mapped address as ::ffff: and its dotted quad.
std::string ipv6_text(const IPv6& a) {
  if (auto v4 = mapped_ipv4(a)) return "::ffff:" + ipv4_text(*v4);
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = a[2 * i] << 8 | a[2 * i + 1];
  std::size_t run_at = groups.size(), run_len = 0;
  for (std::size_t i = 0; i < groups.size();) {
    std::size_t j = i;
    while (j < groups.size() && groups[j] == 0) ++j;
    if (j - i >= 2 && j - i > run_len) {
      run_at = i;
      run_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string text;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == run_at) {
      text += "::";
      i += run_len - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    text += fmt::format("{:x}", groups[i]);
  }
  return text;
}

void add_unique(std::vector<std::string>& texts, std::string text) {
  if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
}

}  // namespace

std::string_view upstream_host(std::string_view address) {
  if (address.starts_with('[')) {
    std::size_t close = address.find(']');
    if (close != std::string_view::npos) return address.substr(1, close - 1);
    return address;
  }
  std::size_t colon = address.find(':');
  if (colon == std::string_view::npos) return address;
  if (address.find(':', colon + 1) != std::string_view::npos) return address;
  return address.substr(0, colon);
}

bool is_loopback_host(std::string_view host) {
  return (host.size() >= 4 && host.starts_with("127.")) || host == "::1";
}

AddressReadings read_upstream_address(std::string_view address) {
  const std::string_view host = upstream_host(address);
  // The host as sent and as a reader that drops surrounding blanks sees it, each also
  // without a trailing dot (the root of a fully qualified name).
  std::array<std::string_view, 4> forms;
  std::size_t count = 0;
  auto add_form = [&](std::string_view form) {
    if (std::find(forms.begin(), forms.begin() + count, form) == forms.begin() + count) {
      forms[count++] = form;
    }
  };
  for (std::string_view form : {host, trim_blanks(upstream_host(trim_blanks(address)))}) {
    add_form(form);
    if (form.ends_with('.')) add_form(form.substr(0, form.size() - 1));
  }

  AddressReadings readings;
  readings.ipv4.emplace_back(host);
  readings.ipv6.emplace_back(host);
  for (std::string_view form : std::span(forms.data(), count)) {
    if (is_loopback_host(form) || is_localhost_name(form)) return AddressReadings{true, {}, {}};
    for (bool decimal : {false, true}) {
      if (auto v4 = read_ipv4(form, decimal)) {
        if (is_local_ipv4(*v4)) return AddressReadings{true, {}, {}};
        add_unique(readings.ipv4, ipv4_text(*v4));
      }
    }
    if (auto v6 = read_ipv6(form)) {
      if (is_local_ipv6(*v6)) return AddressReadings{true, {}, {}};
      add_unique(readings.ipv6, ipv6_text(*v6));
      if (auto v4 = mapped_ipv4(*v6)) add_unique(readings.ipv4, ipv4_text(*v4));
    }
  }
  return readings;
}

boost::asio::awaitable<platform::Error> validate_upstream_addresses(
    platform::http::Context& ctx, const std::optional<std::vector<std::string>>& addresses,
    platform::redis::Client& store) {
  if (!addresses) co_return platform::Error();
  for (const std::string& address : *addresses) {
    AddressReadings readings = read_upstream_address(address);
    if (readings.local) co_return refused(address, "a loopback address");
    for (const std::string& text : readings.ipv4) {
      bool member = co_await in_cluster_set(ctx, kClusterIPv4Key, text, store);
      if (member) co_return refused(address, "a quillstead address");
    }
    for (const std::string& text : readings.ipv6) {
      bool member = co_await in_cluster_set(ctx, kClusterIPv6Key, text, store);
      if (member) co_return refused(address, "a quillstead address");
    }
  }
  co_return platform::Error();
}

}  // namespace zenfa

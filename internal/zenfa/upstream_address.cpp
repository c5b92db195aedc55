#include "internal/zenfa/upstream_address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>

#include "internal/zenfa/refusal.h"
#include "platform/file/read_file.h"
#include "platform/text/rune.h"

namespace zenfa {
namespace asio = boost::asio;
namespace {

// Why an address is refused; each has its text.
enum class Why { local, reserved, cluster };

platform::Error refused(std::string_view address, Why why) {
  std::string_view what = why == Why::local      ? "a loopback address"
                          : why == Why::reserved ? "a reserved or malformed address"
                                                 : "a quillstead address";
  return refuse(Refusal::upstream_address,
                fmt::format("upstream IP {} cannot be {}", address, what));
}

// ---- IP addresses and what they reach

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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view without_trailing_dot(std::string_view s) {
  return s.ends_with('.') ? s.substr(0, s.size() - 1) : s;
}

bool is_localhost_name(std::string_view s) {
  constexpr std::string_view kSuffix = ".localhost";
  return boost::beast::iequals(s, "localhost") ||
         (s.size() >= kSuffix.size() &&
          boost::beast::iequals(s.substr(s.size() - kSuffix.size()), kSuffix));
}

int digit_value(char c) {
  if (is_digit(c)) return c - '0';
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

bool has_ipv4_reading(std::string_view s) { return read_ipv4(s, false) || read_ipv4(s, true); }

// An IPv6 address in any spelling inet_pton accepts, after its zone (from '%') is dropped:
// a zone names an interface, not another address.
std::optional<IPv6> parse_ipv6(std::string_view s) {
  s = s.substr(0, s.find('%'));
  std::array<char, INET6_ADDRSTRLEN + 1> text{};
  if (s.size() < 2 || s.size() >= text.size() || s.find(':') == std::string_view::npos) {
    return std::nullopt;
  }
  std::copy(s.begin(), s.end(), text.begin());
  IPv6 address;
  if (inet_pton(AF_INET6, text.data(), address.data()) != 1) return std::nullopt;
  return address;
}

// The IPv6 address before a last ':' and up to five digits: what a reader that splits a
// port off at the last ':' makes of "::1:8080" or "2001:db8::5:443".
std::optional<IPv6> ipv6_before_port(std::string_view s) {
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port = s.substr(colon + 1);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) {
    return std::nullopt;
  }
  return parse_ipv6(s.substr(0, colon));
}

IPv4 ipv4_at(const IPv6& a, std::size_t i) {
  return IPv4{a[i]} << 24 | IPv4{a[i + 1]} << 16 | IPv4{a[i + 2]} << 8 | IPv4{a[i + 3]};
}

// The IPv4 address that an IPv6 address carries for a translator or tunnel to reach.
std::optional<IPv4> embedded_ipv4(const IPv6& a) {
  auto zero = [&](std::size_t from, std::size_t to) {
    return std::all_of(a.begin() + from, a.begin() + to, [](std::uint8_t b) { return b == 0; });
  };
  // IPv4-mapped ::ffff:0:0/96 and IPv4-compatible ::/96 (:: and ::1 included, which then
  // read as 0.0.0.0 and 0.0.0.1, this machine all the same).
  if (zero(0, 10) && a[10] == a[11] && (a[10] == 0 || a[10] == 0xff)) return ipv4_at(a, 12);
  // IPv4-translated ::ffff:0:0:0/96.
  if (zero(0, 8) && a[8] == 0xff && a[9] == 0xff && zero(10, 12)) return ipv4_at(a, 12);
  // NAT64: the well-known prefix 64:ff9b::/96, and the /96 prefixes of the local-use
  // 64:ff9b:1::/48.
  if (a[0] == 0 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b &&
      (zero(4, 12) || (a[4] == 0 && a[5] == 1))) {
    return ipv4_at(a, 12);
  }
  if (a[0] == 0x20 && a[1] == 0x02) return ipv4_at(a, 2);  // 6to4 2002::/16
  return std::nullopt;
}

std::string ipv4_text(IPv4 a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, a >> 16 & 0xff, a >> 8 & 0xff, a & 0xff);
}

bool is_ipv4_mapped(const IPv6& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

// The RFC 5952 text: lower case, no leading zeros, the first longest run of two or more zero
// groups as "::", an IPv4-mapped address as ::ffff: and its dotted quad.
std::string ipv6_text(const IPv6& a) {
  if (is_ipv4_mapped(a)) return "::ffff:" + ipv4_text(ipv4_at(a, 12));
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

// Notes what an address reaches in `reach`, and with `texts` its canonical texts.
void note_ipv4(IPv4 a, AddressReach& reach, bool texts) {
  if (a >> 24 == 127 || a >> 24 == 0) {
    reach.local = true;  // loopback, and 0.0.0.0/8, "this host"
  } else if (a >> 16 == 0xa9fe || a >> 28 >= 0xe) {
    reach.reserved = true;  // link-local, multicast, reserved and broadcast
  }
  if (texts) add_unique(reach.ipv4, ipv4_text(a));
}

void note_ipv6(const IPv6& a, AddressReach& reach, bool texts) {
  if ((a[0] == 0xfe && (a[1] & 0xc0) == 0x80) || a[0] == 0xff) {
    reach.reserved = true;  // link-local, multicast
  }
  if (texts) add_unique(reach.ipv6, ipv6_text(a));
  if (auto v4 = embedded_ipv4(a)) note_ipv4(*v4, reach, texts);
}

void merge(const AddressReach& from, AddressReach& into, bool texts) {
  into.local = into.local || from.local;
  into.reserved = into.reserved || from.reserved;
  if (!texts) return;
  for (const std::string& t : from.ipv4) add_unique(into.ipv4, t);
  for (const std::string& t : from.ipv6) add_unique(into.ipv6, t);
}

// ---- the forms of an address

// An address split as the plain test splits it: the host, and what follows it ("" or ':'
// and a port, or whatever follows a closing bracket).
struct UpstreamParts {
  std::string_view host;
  std::string_view after;
  bool bracketed = false;
};

UpstreamParts split_upstream(std::string_view address) {
  if (address.starts_with('[')) {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return {address, {}, false};
    return {address.substr(1, close - 1), address.substr(close + 1), true};
  }
  std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
    return {address, {}, false};
  }
  return {address.substr(0, colon), address.substr(colon), false};
}

// ":" and a port of 1 to 5 digits, 1-65535.
bool is_port_suffix(std::string_view after) {
  if (after.size() < 2 || after.size() > 6 || after[0] != ':') return false;
  std::string_view digits = after.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), is_digit)) return false;
  unsigned value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  return value >= 1 && value <= 65535;
}

bool is_ipv6_literal(std::string_view s) {
  return s.find('%') == std::string_view::npos && parse_ipv6(s).has_value();
}

// The last label is a number, as URL parsers see it ("5", "0x1f"): such a host is an IPv4
// address or nothing.
bool ends_in_number(std::string_view name) {
  std::string_view last = name.substr(name.rfind('.') + 1);
  if (last.size() >= 2 && last[0] == '0' && ascii_lower(last[1]) == 'x') {
    last.remove_prefix(2);
    return std::all_of(last.begin(), last.end(), [](char c) { return digit_value(c) >= 0; });
  }
  return !last.empty() && std::all_of(last.begin(), last.end(), is_digit);
}

// A host name or an IPv4 address, with at most one trailing dot. '_' is taken in labels:
// DNS allows it, names of internal services carry it, and no reader gives it a meaning.
bool is_name_or_ipv4(std::string_view host) {
  std::string_view name = without_trailing_dot(host);
  if (name.empty() || name.size() > 253) return false;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = std::min(name.find('.', start), name.size());
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      char l = ascii_lower(c);
      if (!(is_digit(c) || (l >= 'a' && l <= 'z') || c == '-' || c == '_')) return false;
    }
    start = end + 1;
  }
  return !ends_in_number(name) || has_ipv4_reading(name);
}

// Whether the whole text is one address in a form an upstream is given.
bool is_one_address(std::string_view address, const UpstreamParts& parts) {
  if (!parts.after.empty() && !is_port_suffix(parts.after)) return false;
  if (parts.bracketed) return is_ipv6_literal(parts.host);
  if (parts.host.find(':') != std::string_view::npos) return is_ipv6_literal(address);
  return is_name_or_ipv4(parts.host);
}

// ---- other readings of a text that is no address

enum class Fold { split, strip };

bool is_unicode_space(char32_t cp) {
  return cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// Mapped to nothing by IDNA: soft hyphen, zero-width characters, the byte order mark.
bool is_ignorable(char32_t cp) {
  return cp == 0xad || cp == 0x180e || (cp >= 0x200b && cp <= 0x200d) || cp == 0x2060 ||
         cp == 0xfeff;
}

// The text as a Unicode-aware reader sees it: full-width forms (U+FF01-U+FF5E) as ASCII,
// ideographic full stops as '.', ignorable characters dropped; spaces and control characters
// as blanks and other non-ASCII kept (split), or both dropped, as the form cleaner does
// (strip).
std::string fold(std::string_view s, Fold mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const platform::text::Rune rune = platform::text::decode_rune(s.substr(i));
    const char32_t cp = rune.valid ? rune.code : 0x110000;  // an invalid byte: other non-ASCII
    const std::size_t n = rune.size;
    if (cp < 0x80) {
      if (cp >= 0x20 && cp != 0x7f) {
        out += static_cast<char>(cp);
      } else if (mode == Fold::split) {
        out += ' ';
      }
    } else if (cp >= 0xff01 && cp <= 0xff5e) {
      out += static_cast<char>(cp - 0xfee0);
    } else if (cp == 0x3002 || cp == 0xff61) {
      out += '.';
    } else if (is_unicode_space(cp)) {
      if (mode == Fold::split) out += ' ';
    } else if (!is_ignorable(cp) && mode == Fold::split) {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Every valid "%XX" decoded, the rest kept, as URL readers decode a host
// (platform::url::unescape refuses the whole text for one bad escape instead).
std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && digit_value(s[i + 1]) >= 0 &&
        digit_value(s[i + 2]) >= 0) {
      out += static_cast<char>(digit_value(s[i + 1]) << 4 | digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Between the addresses of a list.
bool is_separator(char c) { return is_blank(c) || c == ',' || c == ';'; }

// The host[:port] of s read as a URL or an authority: after a scheme and its slashes (or
// backslashes, which URL readers take for them) or leading slashes, up to a path, query or
// fragment, after user information. s itself when it has none of these.
std::string_view authority(std::string_view s) {
  std::size_t scheme_end = s.find(':');
  const bool scheme = scheme_end != std::string_view::npos && scheme_end > 0 &&
                      std::all_of(s.begin(), s.begin() + scheme_end,
                                  [](char c) {
                                    char l = ascii_lower(c);
                                    return (l >= 'a' && l <= 'z') || is_digit(c) || c == '+' ||
                                           c == '-' || c == '.';
                                  }) &&
                      scheme_end + 1 < s.size() &&
                      (s[scheme_end + 1] == '/' || s[scheme_end + 1] == '\\');
  if (scheme) s.remove_prefix(scheme_end + 1);
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  s = s.substr(0, s.find_first_of("/\\?#"));
  if (std::size_t at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  return s;
}

// Reads hosts every way the check knows, noting what they reach.
class Reader {
 public:
  Reader(const HostsFile& hosts, bool texts) : hosts_(hosts), texts_(texts) {}

  AddressReach reach;

  // A host, and the same without one trailing dot. Inside brackets no reader looks for a
  // port.
  void host(std::string_view host, bool bracketed) {
    read_form(host, bracketed);
    if (host.ends_with('.')) read_form(host.substr(0, host.size() - 1), bracketed);
  }

  // A text of one address as the plain test splits it; an empty host with a port is
  // this machine to a dialer.
  void host_port(std::string_view text) {
    UpstreamParts parts = split_upstream(text);
    host(parts.host, parts.bracketed);
    if (parts.host.empty() && is_port_suffix(parts.after)) reach.local = true;
  }

  // A text of one address, also as a URL.
  void piece(std::string_view text) {
    host_port(text);
    if (std::string_view a = authority(text); a.size() != text.size()) host_port(a);
  }

  // The text as a whole and each text between separators.
  void text(std::string_view text) {
    piece(trim_blanks(text));
    for (std::size_t start = 0; start < text.size() && !reach.local;) {
      std::size_t end = start;
      while (end < text.size() && !is_separator(text[end])) ++end;
      if (end > start && end - start < text.size()) piece(text.substr(start, end - start));
      start = end + 1;
    }
  }

 private:
  void read_form(std::string_view form, bool bracketed) {
    if (is_loopback_host(form) || is_localhost_name(form)) reach.local = true;
    if (const AddressReach* named = hosts_.find(form)) merge(*named, reach, texts_);
    if (!form.empty() && is_digit(form.front())) {
      for (bool decimal : {false, true}) {
        if (auto v4 = read_ipv4(form, decimal)) note_ipv4(*v4, reach, texts_);
      }
    }
    if (form.find(':') != std::string_view::npos) {
      if (auto v6 = parse_ipv6(form)) note_ipv6(*v6, reach, texts_);
      auto before_port = bracketed ? std::nullopt : ipv6_before_port(form);
      if (before_port) note_ipv6(*before_port, reach, texts_);
    }
  }

  const HostsFile& hosts_;
  bool texts_;
};

// The readings of a text that is no address, for a local one among them: the text as sent,
// folded both ways, and the same percent-decoded.
void read_other_ways(std::string_view address, Reader& reader) {
  std::array<std::string, 4> variants;
  std::size_t count = 0;
  auto add = [&](std::string variant) {
    if (variant == address) return;
    if (std::find(variants.begin(), variants.begin() + count, variant) !=
        variants.begin() + count) {
      return;
    }
    variants[count++] = std::move(variant);
  };
  add(fold(address, Fold::split));
  add(fold(address, Fold::strip));
  if (address.find('%') != std::string_view::npos) {
    std::string decoded = percent_decoded(address);
    add(fold(decoded, Fold::split));
    add(fold(decoded, Fold::strip));
  }
  reader.text(address);
  for (std::size_t i = 0; i < count && !reader.reach.local; ++i) reader.text(variants[i]);
}

// ---- lookups

// True only for a "yes" from the store: a failed lookup must not refuse a payload. The
// lookup is bound to the request's context, so a client that goes away cancels it.
// (with_context cannot carry a Result<bool>: an Error converts explicitly to bool.)
asio::awaitable<bool> in_cluster_set(platform::http::Context& ctx, std::string_view key,
                                     std::string_view host, platform::redis::Client& store) {
  if (ctx.canceled()) co_return false;
  auto executor = co_await asio::this_coro::executor;
  auto lookup = store.sismember(key, host);
  auto member = co_await asio::co_spawn(
      executor, std::move(lookup), asio::bind_cancellation_slot(ctx.slot(), asio::use_awaitable));
  co_return member&&* member;
}

struct Lookup {
  std::string_view key;
  const std::string* text;
  int* place;  // the text's place in the batch, in the record of texts asked for
};

// Whether each text is in its set, asked all at once: the client writes the commands issued
// in one turn of the event loop in one write, so a batch costs one round trip. The group,
// not each lookup, is bound to the context (a slot holds one handler) and hands a
// cancellation on to every lookup. A failed lookup says no.
asio::awaitable<std::vector<bool>> are_members(platform::http::Context& ctx,
                                               std::span<const Lookup> lookups,
                                               platform::redis::Client& store) {
  std::vector<bool> members(lookups.size(), false);
  if (lookups.empty() || ctx.canceled()) co_return members;
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, store.sismember({}, {}), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(lookups.size());
  for (const Lookup& l : lookups) {
    ops.push_back(asio::co_spawn(executor, store.sismember(l.key, *l.text), asio::deferred));
  }
  auto [order, failures, results] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(),
                      asio::bind_cancellation_slot(ctx.slot(), asio::use_awaitable));
  for (std::size_t i = 0; i < members.size(); ++i) {
    members[i] = !failures[i] && results[i] && *results[i];
  }
  co_return members;
}

Why why_refused(AddressVerdict verdict) {
  return verdict == AddressVerdict::local ? Why::local : Why::reserved;
}

// As it always was: one command after another, the next one only when the last said no.
asio::awaitable<platform::Error> check_one_by_one(platform::http::Context& ctx,
                                                  const std::vector<std::string>& addresses,
                                                  platform::redis::Client& store,
                                                  const HostsFile& hosts) {
  for (const std::string& address : addresses) {
    AddressReadings readings = read_upstream_address(address, hosts);
    if (readings.verdict != AddressVerdict::lookup) {
      co_return refused(address, why_refused(readings.verdict));
    }
    for (const std::string& text : readings.ipv4) {
      if (co_await in_cluster_set(ctx, kClusterIPv4Key, text, store)) {
        co_return refused(address, Why::cluster);
      }
    }
    for (const std::string& text : readings.ipv6) {
      if (co_await in_cluster_set(ctx, kClusterIPv6Key, text, store)) {
        co_return refused(address, Why::cluster);
      }
    }
  }
  co_return platform::Error();
}

// Stretches of the list whose new texts make up a batch, up to an address refused without
// a lookup; the batch's answers are then read in list order, so the first failing address
// is the one named, as one by one. The lookups may run ahead of the old order (the IPv6 set
// is asked before the IPv4 set said no, later addresses before earlier ones passed), which
// changes no outcome: an answer depends on its text alone. From one batch to the next only
// the texts asked for so far stay, to be asked once; their answer is "no", since a "yes"
// ends the check. That is under a hundred bytes a text, and a batch's own state (readings,
// lookups in flight) is bounded by the batch.
asio::awaitable<platform::Error> check_in_batches(platform::http::Context& ctx,
                                                  const std::vector<std::string>& addresses,
                                                  platform::redis::Client& store,
                                                  const HostsFile& hosts) {
  constexpr std::array<std::string_view, 2> kKeys = {kClusterIPv4Key, kClusterIPv6Key};
  // Per set, every text asked for: its place in the current batch, or -1 once answered.
  std::array<std::unordered_map<std::string, int>, 2> asked;
  // An address that waits on the batch: the places of its texts end at `end` in `places`.
  struct Waiting {
    std::size_t address;
    std::size_t end;
  };
  std::vector<Lookup> lookups;
  std::vector<int> places;
  std::vector<Waiting> waiting;
  for (std::size_t next = 0; next < addresses.size();) {
    lookups.clear();
    places.clear();
    waiting.clear();
    std::optional<std::pair<std::size_t, Why>> stop;
    while (next < addresses.size() && lookups.size() < kLookupBatch) {
      const std::size_t at = next++;
      AddressReadings readings = read_upstream_address(addresses[at], hosts);
      if (readings.verdict != AddressVerdict::lookup) {
        stop.emplace(at, why_refused(readings.verdict));
        break;
      }
      const std::size_t begin = places.size();
      for (std::size_t set = 0; set < kKeys.size(); ++set) {
        for (std::string& text : set == 0 ? readings.ipv4 : readings.ipv6) {
          auto [it, fresh] = asked[set].try_emplace(std::move(text), -1);
          if (fresh) {
            it->second = static_cast<int>(lookups.size());
            lookups.push_back({kKeys[set], &it->first, &it->second});
          }
          if (it->second >= 0) places.push_back(it->second);
        }
      }
      if (places.size() > begin) waiting.push_back({at, places.size()});
    }

    std::vector<bool> members = co_await are_members(ctx, lookups, store);
    std::size_t from = 0;
    for (const Waiting& w : waiting) {
      for (std::size_t p = from; p < w.end; ++p) {
        if (members[places[p]]) co_return refused(addresses[w.address], Why::cluster);
      }
      from = w.end;
    }
    if (stop) co_return refused(addresses[stop->first], stop->second);
    for (const Lookup& l : lookups) *l.place = -1;
  }
  co_return platform::Error();
}

}  // namespace

std::string_view upstream_host(std::string_view address) { return split_upstream(address).host; }

bool is_loopback_host(std::string_view host) {
  return (host.size() >= 4 && host.starts_with("127.")) || host == "::1";
}

HostsFile HostsFile::parse(std::string_view text) {
  HostsFile file;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> fields;
    for (std::size_t start = 0; start < line.size();) {
      std::size_t end = start;
      while (end < line.size() && !is_blank(line[end])) ++end;
      if (end > start) fields.push_back(line.substr(start, end - start));
      start = end + 1;
    }
    if (fields.size() < 2) continue;
    AddressReach reach;
    if (auto v4 = read_ipv4(fields[0], false)) {
      note_ipv4(*v4, reach, true);
    } else if (auto v6 = parse_ipv6(fields[0])) {
      note_ipv6(*v6, reach, true);
    } else {
      continue;
    }
    for (std::size_t i = 1; i < fields.size(); ++i) {
      std::string name(without_trailing_dot(fields[i]));
      std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
      merge(reach, file.names_[std::move(name)], true);
    }
  }
  return file;
}

HostsFile HostsFile::load(const std::string& path) {
  auto text = platform::read_file(path);
  return text ? parse(*text) : HostsFile();
}

const AddressReach* HostsFile::find(std::string_view name) const {
  name = without_trailing_dot(name);
  std::array<char, 256> lower;
  if (names_.empty() || name.empty() || name.size() > lower.size()) return nullptr;
  std::transform(name.begin(), name.end(), lower.begin(), ascii_lower);
  auto it = names_.find(std::string_view(lower.data(), name.size()));
  return it == names_.end() ? nullptr : &it->second;
}

const HostsFile& system_hosts_file() {
  static const HostsFile hosts = HostsFile::load(kSystemHostsPath);
  return hosts;
}

AddressReadings read_upstream_address(std::string_view address, const HostsFile& hosts) {
  const UpstreamParts parts = split_upstream(address);
  // Blanks around an address are what a reader trims: the address within is judged, while
  // the host as sent is still looked up first, as it always was.
  const std::string_view trimmed = trim_blanks(address);
  const bool one = address.empty() || is_one_address(trimmed, split_upstream(trimmed));
  Reader reader(hosts, one);
  if (one) {
    reader.reach.ipv4.emplace_back(parts.host);
    reader.reach.ipv6.emplace_back(parts.host);
  }
  reader.host_port(address);
  if (trimmed.size() != address.size()) reader.host_port(trimmed);
  if (!one && !reader.reach.local) read_other_ways(address.substr(0, kReadableLength), reader);

  if (reader.reach.local) return {AddressVerdict::local, {}, {}};
  if (!one || reader.reach.reserved) return {AddressVerdict::reserved, {}, {}};
  return {AddressVerdict::lookup, std::move(reader.reach.ipv4), std::move(reader.reach.ipv6)};
}

asio::awaitable<platform::Error> validate_upstream_addresses(
    platform::http::Context& ctx, const std::optional<std::vector<std::string>>& addresses,
    platform::redis::Client& store, const HostsFile& hosts) {
  if (!addresses) co_return platform::Error();
  if (addresses->size() <= kSequentialAddresses) {
    co_return co_await check_one_by_one(ctx, *addresses, store, hosts);
  }
  co_return co_await check_in_batches(ctx, *addresses, store, hosts);
}

asio::awaitable<platform::Error> validate_upstream_addresses(
    platform::http::Context& ctx, const std::optional<std::vector<std::string>>& addresses,
    platform::redis::Client& store) {
  co_return co_await validate_upstream_addresses(ctx, addresses, store, system_hosts_file());
}

}  // namespace zenfa

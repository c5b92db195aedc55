// The check that a payload's upstream addresses point neither back at this machine nor at a
// node of the frontend cluster, whose addresses the store keeps in two sets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/context.h"
#include "platform/redis/client.h"

namespace zenfa {

// The store sets of the frontend cluster's addresses.
inline constexpr std::string_view kClusterIPv4Key = "settings:cluster:ipv4";
inline constexpr std::string_view kClusterIPv6Key = "settings:cluster:ipv6";

// The host of an upstream address: "10.0.0.5:8080" and "10.0.0.5" give "10.0.0.5",
// "[2001:db8::5]:443" and "[2001:db8::5]" give "2001:db8::5", and an address with two or
// more colons and no brackets is an IPv6 address without a port, its own host.
std::string_view upstream_host(std::string_view address);

// "127." followed by anything, or "::1".
bool is_loopback_host(std::string_view host);

// What the check makes of one address. Resolvers and address parsers disagree on what a
// text means ("010.9.9.9" is 8.9.9.9 to inet_aton and 10.9.9.9 to others), so the host is
// read every common way:
// - as IPv4: the inet_aton reading (one to four parts, octal after a leading 0, hex after
//   0x, the last part filling the bytes left, the text ending at white space) and the
//   decimal reading of the same parts whatever their leading zeros; the strict dotted quad
//   is where both agree;
// - as IPv6 in any spelling (upper case, leading zeros, embedded IPv4, a zone after '%',
//   brackets, and a port after the last ':' when the whole is no IPv6 address), an
//   IPv4-mapped address also as its IPv4 address;
// - as a name: "localhost" and names under ".localhost", in any letter case;
// each of these also for the host without surrounding blanks and without one trailing dot.
struct AddressReadings {
  // Some reading is this machine: loopback, unspecified, "localhost", or a host that the
  // plain test (is_loopback_host) refuses. Nothing is then looked up, and the lists are empty.
  bool local = false;
  // The texts to ask each cluster set for, in order and without duplicates: the host part
  // as sent (so entries stored as written keep matching), then the canonical text of every
  // reading of that set's family ("10.9.9.9", "2001:db8::5"; an IPv4-mapped address gives
  // its IPv4 text here and its IPv6 text there). An address that is already canonical costs
  // one lookup per set.
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
};
AddressReadings read_upstream_address(std::string_view address);

// Checks addresses in order; the first one that some reading makes local, or for which a
// text of its readings is in a cluster set (every IPv4 set lookup first, the IPv6 set only
// when those said no), ends the check with "upstream IP <address> cannot be a loopback
// address" or "... cannot be a quillstead address". Lookups carry ctx; one that fails
// counts as "not a member".
boost::asio::awaitable<platform::Error> validate_upstream_addresses(
    platform::http::Context& ctx, const std::optional<std::vector<std::string>>& addresses,
    platform::redis::Client& store);

}  // namespace zenfa

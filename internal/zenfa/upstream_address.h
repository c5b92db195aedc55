// The check that a payload's upstream addresses are each one address the upstream can use,
// pointing neither back at this machine nor at a node of the frontend cluster, whose
// addresses the store keeps in two sets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <map>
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

// What an address of the check reaches: the texts to ask each cluster set for, and whether
// it is this machine (loopback, unspecified, a name of this machine) or another address no
// upstream can be (link-local, multicast, reserved).
struct AddressReach {
  bool local = false;
  bool reserved = false;
  std::vector<std::string> ipv4;  // canonical texts, without duplicates
  std::vector<std::string> ipv6;
};

// The names of a hosts file ("/etc/hosts") with what their addresses reach, so that the
// check reads a name as the resolver of this machine would without asking it per request.
class HostsFile {
 public:
  HostsFile() = default;  // no names
  // The lines of a hosts file: an address, its names, '#' to the end of the line ignored.
  // Lines whose first field is no address are skipped, as the resolver skips them.
  static HostsFile parse(std::string_view text);
  // The file at `path`; one that cannot be read has no names (the built-in localhost names
  // are refused all the same).
  static HostsFile load(const std::string& path);

  // The addresses of `name`, in any letter case and with or without one trailing dot;
  // null when the file does not name it.
  const AddressReach* find(std::string_view name) const;

 private:
  std::map<std::string, AddressReach, std::less<>> names_;
};

// This machine's hosts file, read on the first call and kept: InitApplication makes that
// call, so that no request waits for the file.
const HostsFile& system_hosts_file();
inline constexpr const char* kSystemHostsPath = "/etc/hosts";

// What the check makes of one address. The address passes only in one of the forms an
// upstream is given, each with an optional port (1 to 5 digits, 1-65535): an IPv4 address,
// a host name (letters, digits, '-' and '_' in dot-separated labels of 1-63 characters, none
// starting or ending with '-', at most 253 characters and one trailing dot, its last label
// no number unless the whole is an IPv4 address), an IPv6 address without a zone (bare
// without a port, or in brackets); or as the empty text, which is looked up as it is.
//
// Resolvers, address parsers and URL readers disagree on what a text means, so the address
// is read every common way, and refused as local when any reading is this machine, as
// reserved when any is an address no upstream can be:
// - the host part as sent (the plain test, is_loopback_host, included) and without one
//   trailing dot; for a text that is no address, also each text between blanks, ',' and ';'
//   (a list), each of those also as a URL or authority (after a scheme and its slashes,
//   before a path, query or fragment, after user information), and all of that again for
//   the text with full-width forms and ideographic full stops as ASCII, characters that IDNA
//   maps to nothing dropped and spaces and control characters as blanks, for the text as the
//   form cleaner leaves it (printable ASCII only), and for the text percent-decoded;
// - each host as IPv4: the inet_aton reading (one to four parts, octal after a leading 0,
//   hex after 0x, the last part filling the bytes left, the text ending at white space) and
//   the decimal reading of the same parts whatever their leading zeros;
// - as IPv6 in any spelling (upper case, leading zeros, embedded IPv4, a zone after '%'),
//   and, outside brackets, also without a last group of digits, the port that a reader
//   splitting at the last ':' takes off ("::1:8080"); the IPv4 address that an IPv6 address
//   carries (IPv4-mapped, -compatible or -translated, NAT64 64:ff9b::/96 and the /96
//   prefixes of 64:ff9b:1::/48, 6to4 2002::/16) as IPv4;
// - as a name: "localhost" and names under ".localhost" in any letter case, and the names of
//   the hosts file; an empty host with a port (":80", which dialers take for this machine).
// Local: 127.0.0.0/8, 0.0.0.0/8 ("this host", 0.0.0.0 among them), ::1, ::. Reserved:
// 169.254.0.0/16 and fe80::/10 (link-local), 224.0.0.0/4 and ff00::/8 (multicast),
// 240.0.0.0/4 (reserved, and the broadcast address).
//
// Only the first kReadableLength bytes of an address longer than that are read past the
// plain test: such a text is no address in any case, and is refused.
inline constexpr std::size_t kReadableLength = 320;

enum class AddressVerdict { lookup, local, reserved };
struct AddressReadings {
  AddressVerdict verdict = AddressVerdict::lookup;
  // For a lookup only, the texts to ask each cluster set for, in order and without
  // duplicates: the host part as sent (so entries stored as written keep matching), then the
  // canonical text of every reading of that set's family ("10.9.9.9", "2001:db8::5"), the
  // addresses of a name in the hosts file among them, and in ipv4 the IPv4 address that an
  // IPv6 address carries. An address that is already canonical costs one lookup per set.
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
};
AddressReadings read_upstream_address(std::string_view address, const HostsFile& hosts);

// Lists of up to this many addresses are looked up one command after another, as they
// always were; longer ones in pipelined batches of kLookupBatch commands (or the few more
// that the batch's last address needs), each text once.
inline constexpr std::size_t kSequentialAddresses = 8;
inline constexpr std::size_t kLookupBatch = 1024;

// Checks addresses in order; the first one that some reading makes local ("upstream IP
// <address> cannot be a loopback address"), that is no address in a form above or that some
// reading makes reserved ("... cannot be a reserved or malformed address"), or for which a
// text of its readings is in a cluster set, every IPv4 set lookup first ("... cannot be a
// quillstead address"), ends the check. Lookups carry ctx's cancellation; one that fails
// counts as "not a member". A long list is looked up in batches and still names the first
// failing address: answers are read in list order, and an address refused without a lookup
// waits for the lookups of those before it.
boost::asio::awaitable<platform::Error> validate_upstream_addresses(
    platform::http::Context& ctx, const std::optional<std::vector<std::string>>& addresses,
    platform::redis::Client& store, const HostsFile& hosts);
// The same with this machine's hosts file (system_hosts_file()).
boost::asio::awaitable<platform::Error> validate_upstream_addresses(
    platform::http::Context& ctx, const std::optional<std::vector<std::string>>& addresses,
    platform::redis::Client& store);

}  // namespace zenfa

// The check that a payload's upstream addresses point neither back at this machine nor at a
// node of the frontend cluster, whose addresses the store keeps in two sets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/zenfa/model/payload_website.h"
#include "internal/zenfa/model/server.h"
#include "platform/error/error.h"
#include "platform/http/context.h"

namespace zenfa {

// The store sets of the frontend cluster's addresses.
inline constexpr std::string_view kClusterIPv4Key = "settings:cluster:ipv4";
inline constexpr std::string_view kClusterIPv6Key = "settings:cluster:ipv6";

// The host of an upstream address: "10.0.0.5:8080" and "10.0.0.5" give "10.0.0.5",
// "[2001:db8::5]:443" and "[2001:db8::5]" give "2001:db8::5", and an address with two or
// more colons and no brackets is an IPv6 address without a port, its own host.
std::string_view UpstreamHost(std::string_view address);

// "127." followed by anything, or "::1".
bool IsLoopbackHost(std::string_view host);

// Checks addresses in order; the first one that is a loopback address, or whose host is in
// either cluster set (IPv4 asked first, IPv6 only when that said no), ends the check with
// "upstream IP <address> cannot be a loopback address" or "... cannot be a quillstead
// address". Lookups carry ctx; one that fails counts as "not a member".
boost::asio::awaitable<platform::Error> validateUpstreamAddresses(
    platform::http::Context& ctx, const std::optional<std::vector<std::string>>& addresses);

// The checks on a server's or a website payload's Ip list; an absent record passes.
boost::asio::awaitable<platform::Error> validateServer(platform::http::Context& ctx,
                                                       const model::Server* server);
boost::asio::awaitable<platform::Error> validateWebsitePayload(platform::http::Context& ctx,
                                                               const PayloadWebsite* website);

}  // namespace zenfa

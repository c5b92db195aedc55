// The authority's host[:port] part: parsing with Go net/url's checks and splitting.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace platform::url {

// Whether port is empty or ':' followed by digits only.
bool valid_optional_port(std::string_view port);

// Decodes and checks a host[:port] (reg-name, IPv4 or bracketed IPv6 with an optional
// "%25"-escaped zone) as Go's parseHost does.
Result<std::string> parse_host(std::string_view host);

// Splits host[:port] at the last ':' when a valid port follows and drops IPv6 brackets;
// never fails (an invalid port stays part of the host).
void split_host_port(std::string_view host_port, std::string_view& host, std::string_view& port);

}  // namespace platform::url

// Checks that the inside of a bracketed host is an IPv6 address, with the texts of Go's
// netip.ParseAddr; only IPv6 (including IPv4-mapped forms) may be written in brackets.
#pragma once

#include <string_view>

#include "platform/error/error.h"

namespace platform::url {

// Errors: "invalid host: ParseAddr(...): ..." for text that is no IP address, and
// "invalid IP-literal" for a plain IPv4 address.
Result<void> check_ip_literal(std::string_view address);

}  // namespace platform::url

// Go's strconv.ParseInt for base 10 and 64 bits, with its error texts, which other tools
// of the deployment print for the same mistake in a setting.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error/error.h"

namespace platform::text {

// A decimal with an optional sign. Errors: `strconv.ParseInt: parsing "<s>": invalid
// syntax` or `... value out of range`, with s quoted as Go's %q.
platform::Result<std::int64_t> parse_int(std::string_view s);

}  // namespace platform::text

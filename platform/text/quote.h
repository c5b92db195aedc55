// Go's %q quoting (strconv.Quote), used by error texts that show the offending input.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Appends s as a double-quoted Go string literal: printable UTF-8 kept, \a \b \f \n \r \t
// \v \\ \" escaped, other control bytes and invalid UTF-8 as \xNN, other non-printable
// code points as \uNNNN or \UNNNNNNNN.
void append_quoted(std::string& out, std::string_view s);

std::string quoted(std::string_view s);

}  // namespace platform::text

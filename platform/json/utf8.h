// UTF-8 checks with the rules of Go's unicode/utf8, which decides what encoding/json calls
// invalid: every byte that does not start a complete, shortest, non-surrogate sequence up to
// U+10FFFF counts as one invalid byte (and becomes one U+FFFD).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::json::utf8 {

// Length (2 to 4) of the valid multi-byte sequence that starts at p[0] (a byte >= 0x80),
// or 0 when p[0] is an invalid byte.
std::size_t sequence_length(const unsigned char* p, std::size_t available);

// s itself when it is valid UTF-8; otherwise a copy in buffer with every invalid byte
// replaced by U+FFFD, as Go does when it reads a JSON text.
std::string_view repair(std::string_view s, std::string& buffer);

}  // namespace platform::json::utf8

// A syntax check of a whole JSON text with the error texts of Go's encoding/json
// ("invalid character 'x' looking for beginning of value", "unexpected end of JSON input").
//
// Our own code rather than Boost.JSON's: Boost's parser reports a bare "syntax error" and the
// position, while Go's texts name what the grammar expected there. The decoder runs this
// check only after Boost's parser has failed, so it costs nothing on valid input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::json {

// Go's limit on nested arrays and objects; one level more is "exceeded max depth".
inline constexpr std::size_t max_depth = 10000;

struct SyntaxError {
  std::string message;  // Go's text, e.g. "invalid character '}' after array element"
  std::size_t offset;   // byte offset of the offending character, or the size at the end
};

// The first syntax error of text, or nothing when text is one valid JSON value surrounded by
// optional white space. Iterative: any nesting up to max_depth costs no stack.
std::optional<SyntaxError> check_syntax(std::string_view text);

}  // namespace platform::json

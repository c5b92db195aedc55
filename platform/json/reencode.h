// The two ways reencode_any (json.h) can go: a single pass over the text, and the tree path
// (an Any built by the decoder, then written) that knows every error text.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace platform::json::detail {

// Appends json re-encoded to out and returns true; or returns false, with out in an
// unspecified state, when json is anything it does not take to the end (a syntax error, a
// number beyond float64, nesting at the limit, objects whose reordering would grow too
// costly): the tree path then gives the answer.
bool reencode_any_fast(std::string_view json, std::string& out);

Result<std::string> reencode_any_tree(std::string_view json);

}  // namespace platform::json::detail

// Text as the body of a JSON string, for the log's JSON lines: whatever the bytes, the
// result is valid JSON that reads back as the same text wherever the text is valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace platform::log {

// Appends `text` escaped: quote and backslash, control characters and DEL as escapes, and
// each byte that is not part of a valid UTF-8 sequence as U+FFFD (one per byte, as Go's
// encoding/json does), so that a log reader never meets a line it cannot parse.
void append_json_string(std::string& out, std::string_view text);

}  // namespace platform::log

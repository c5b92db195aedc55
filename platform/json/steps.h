// The size of a step of the JSON work done in steps, for a caller that lets other work run on
// its thread between two (the serving threads, through platform/asio/turns.h): Decoding
// (json.h), Transcoding (transcode.h), Encoding (encode.h), ReencodingAny (reencode.h) and
// Transcoded::fill_step read or write that many bytes of text in a step. The slowest of them
// takes well under a millisecond over it (BM_Step* in bench/json); the turn that other work
// gets between two steps costs about a microsecond.
#pragma once

#include <cstddef>

namespace platform::json {

inline constexpr std::size_t kStepBytes = 64 * 1024;

}  // namespace platform::json

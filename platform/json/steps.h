// The size of a step of the JSON work done in steps, for a caller that lets other work run on
// its thread between two (the serving threads, through platform/asio/turns.h): Decoding
// (json.h), Transcoding (transcode.h), Encoding (encode.h), ReencodingAny (json.h) and
// Transcoded::fill_step read or write that many bytes of text in a step. Over the largest
// bodies the limits allow, a step takes 0.1 to 0.3 ms on average and 2 to 4 ms at worst, the
// step in which a long list or the output outgrows its room (bench/steps); the turn that other
// work gets between two steps costs about a microsecond.
#pragma once

#include <cstddef>

namespace platform::json {

inline constexpr std::size_t kStepBytes = 64 * 1024;

}  // namespace platform::json

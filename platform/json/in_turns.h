// The JSON work of a request on a serving thread, in turns (platform/asio/turns.h): decode(),
// encode() and reencode_any() as coroutines that let the thread's other connections run
// between two steps of kStepBytes (a text of one step is read in one, as the plain call reads
// it), and the freeing of a large decoded value. Users link platform_asio besides
// platform_json.
//
//   auto payload = co_await json::decode_in_turns<PayloadWebsite>(body);
//   ...
//   co_await json::release_in_turns(std::move(*payload));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "platform/asio/turns.h"
#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/json/release.h"

namespace platform::json {

// Frees value in steps (release.h).
template <class T>
boost::asio::awaitable<void> release_in_turns(T value) {
  Releasing<T> releasing(std::move(value));
  co_await in_turns(releasing);
}

// decode<T>(json); json must outlive the call. What a failed decode had read is freed in
// turns too.
template <class T>
boost::asio::awaitable<Result<T>> decode_in_turns(std::string_view json) {
  Decoding<T> decoding(json);
  co_await in_turns(decoding);
  Result<T> result = std::move(decoding).result();
  if (!result) co_await release_in_turns(std::move(decoding).partial());
  co_return result;
}

// encode(value, expected_size); value must stay as it is until the call returns.
template <class T>
boost::asio::awaitable<std::string> encode_in_turns(const T& value, std::size_t expected_size = 0) {
  Encoding<T> encoding(value, kStepBytes, expected_size);
  co_await in_turns(encoding);
  co_return std::move(encoding).result();
}

// reencode_any(json); json must outlive the call.
inline boost::asio::awaitable<Result<std::string>> reencode_any_in_turns(std::string_view json) {
  ReencodingAny reencoding(json);
  co_await in_turns(reencoding);
  co_return std::move(reencoding).result();
}

}  // namespace platform::json

// Helpers shared by the handlers: the gateway's JSON error reply, the website a reply is
// about, and the cleaning of the comma-separated address lists that form payloads carry.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/response_writer.h"
#include "platform/http/upstream_response.h"

namespace zenfa {

// The website a reply is about (the route's {domain}), or "" with a log line when the
// route gave the request none.
std::string domain_of(const platform::http::UpstreamResponse& res);

boost::asio::awaitable<void> APIError(platform::http::ResponseWriter& w, std::string_view message,
                                      unsigned code);

// One comma-separated record (quotes honoured, leading blanks skipped, anything after the
// record's line ignored) as a sorted list of ClearString'ed texts without duplicates; an
// empty text gives an empty list. Errors are the CSV reader's, with their positions.
// Duplicates are dropped while the record is read, so memory goes by the distinct texts,
// not by the fields; the plain reading (csv::read_record, then ClearString, sort and
// unique) is the reference that a differential test and tests/fuzz/address_list hold it to.
platform::Result<std::vector<std::string>> SeparateString(std::string_view text);

// SeparateString in steps, for platform::in_turns: each step reads about
// kSeparateStepBytes of the text, so a list of megabytes lets the thread's other connections
// run between two. `text` must outlive it; result() once step() said the work is over.
inline constexpr std::size_t kSeparateStepBytes = 64 * 1024;
class SeparatingString {
 public:
  explicit SeparatingString(std::string_view text);
  ~SeparatingString();
  SeparatingString(const SeparatingString&) = delete;
  SeparatingString& operator=(const SeparatingString&) = delete;

  bool step();
  platform::Result<std::vector<std::string>> result() &&;

 private:
  struct State;
  bool empty_;
  bool done_ = false;
  std::unique_ptr<State> state_;
};

// SeparateString(text) in turns of the calling thread; `text` must outlive the call.
boost::asio::awaitable<platform::Result<std::vector<std::string>>> separate_in_turns(
    std::string_view text);

// text without leading and trailing Unicode white space, then without any code point
// outside printable ASCII (invalid UTF-8 included), wherever it stands.
std::string ClearString(std::string_view text);

}  // namespace zenfa

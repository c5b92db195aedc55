// The two ways reencode_any (json.h) can go: a single pass over the text, and the tree path
// (an Any built by the decoder, then written) that knows every error text.
#pragma once

#include <cstddef>
#include <memory>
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

// reencode_any_fast() in steps, each reading about step_bytes more of json: true once over,
// and taken() then gives what reencode_any_fast() returns.
class SteppedReencodeFast {
 public:
  SteppedReencodeFast(std::string_view json, std::string& out, std::size_t step_bytes);
  ~SteppedReencodeFast();
  SteppedReencodeFast(const SteppedReencodeFast&) = delete;
  SteppedReencodeFast& operator=(const SteppedReencodeFast&) = delete;
  bool step();
  bool taken() const { return taken_; }

 private:
  struct State;  // the pass, kept out of this header
  std::string_view json_;
  std::string& out_;
  std::size_t step_bytes_;
  std::unique_ptr<State> state_;
  bool done_ = false;
  bool taken_ = false;
};

}  // namespace platform::json::detail

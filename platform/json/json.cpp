/*
 * Writes any JSON text again with sorted keys, in one call or in steps. Both ways try the one-pass
 * writer first and, where it declines, read the whole text again into an Any and encode that,
 * which is also where errors come from. The stepped form keeps its progress in State between
 * calls.
 */
#include "platform/json/json.h"

#include <memory>
#include <utility>

#include "platform/json/reencode.h"

namespace platform::json {

namespace detail {
std::string member_type_name() { return "object"; }
}  // namespace detail

Result<std::string> reencode_any(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 16);
  if (detail::reencode_any_fast(json, out)) return out;
  return detail::reencode_any_tree(json);
}

// The one-pass reader in steps, then, where it declines, the tree path with its decode in
// steps.
struct ReencodingAny::State {
  State(std::string_view json, std::size_t step_bytes)
      : json(json), step_bytes(step_bytes), fast(json, out, step_bytes) {
    out.reserve(json.size() + 16);
  }
  std::string_view json;
  std::size_t step_bytes;
  // Declared before fast, which keeps a reference to it and writes into it across steps.
  std::string out;
  detail::SteppedReencodeFast fast;
  std::unique_ptr<Decoding<Any>> tree;
  Result<std::string> result = std::string();
  bool done = false;
};

ReencodingAny::ReencodingAny(std::string_view json, std::size_t step_bytes)
    : state_(std::make_unique<State>(json, step_bytes)) {}

// Defaulted here because unique_ptr can only delete State where it is complete.
ReencodingAny::~ReencodingAny() = default;

bool ReencodingAny::step() {
  State& s = *state_;
  // A call after the end must stop here, since the tree's value has already been moved out.
  if (s.done) return true;
  if (!s.tree) {
    if (!s.fast.step()) return false;
    if (s.fast.taken()) {
      s.result = std::move(s.out);
      s.done = true;
      return true;
    }
    s.tree = std::make_unique<Decoding<Any>>(s.json, s.step_bytes);
    return false;
  }
  if (!s.tree->step()) return false;
  auto value = std::move(*s.tree).result();
  if (!value) {
    s.result = value.error();
  } else {
    // A fresh string, as s.out may hold what the declined pass wrote.
    std::string out;
    out.reserve(s.json.size() + 16);
    value->encode(out);
    s.result = std::move(out);
  }
  s.done = true;
  return true;
}

// Moves the text out, so call it once; before step() has returned true it gives an empty string,
// not an error.
Result<std::string> ReencodingAny::result() && { return std::move(state_->result); }

Result<std::string> detail::reencode_any_tree(std::string_view json) {
  Any value;
  value.reserve(json.size());
  if (Error e = decode_into(json, value)) return e;
  std::string out;
  out.reserve(json.size() + 16);
  value.encode(out);
  return out;
}

}  // namespace platform::json

#include "platform/json/json.h"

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

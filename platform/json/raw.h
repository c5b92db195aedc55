// A member that keeps any JSON value as JSON text, like Go's json.RawMessage: read as the
// compact text of the value, written back as that text. Empty means absent (JSON null).
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace platform::json {

class Raw {
 public:
  Raw() = default;
  // json must be one valid JSON value; it is written made compact, with Go's HTML escaping.
  explicit Raw(std::string json) : text_(std::move(json)) {}

  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

  friend bool operator==(const Raw&, const Raw&) = default;

 private:
  friend struct RawAccess;
  std::string text_;
};

}  // namespace platform::json

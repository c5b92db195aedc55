// A member that keeps any JSON value as JSON text, like Go's json.RawMessage: read as the
// compact text of the value, written back as that text. Empty means absent (JSON null).
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace platform::json {

class Raw;

// The reader's and writer's access to a raw value's text.
struct RawAccess {
  static std::string& text(Raw& r);
  // Marks the text as written by the reader: compact and escaped as the writer would.
  static void set_compact(Raw& r);
  static bool compact(const Raw& r);
};

class Raw {
 public:
  Raw() = default;
  // json must be one valid JSON value; it is written made compact, with Go's HTML escaping.
  explicit Raw(std::string json) : text_(std::move(json)) {}

  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }
  void clear() {
    text_.clear();
    compact_ = false;
  }

  friend bool operator==(const Raw& a, const Raw& b) { return a.text_ == b.text_; }

 private:
  friend struct RawAccess;
  std::string text_;
  // The text was written by the reader, compact and escaped already: written back as it is.
  bool compact_ = false;
};

inline std::string& RawAccess::text(Raw& r) { return r.text_; }
inline void RawAccess::set_compact(Raw& r) { r.compact_ = true; }
inline bool RawAccess::compact(const Raw& r) { return r.compact_; }

}  // namespace platform::json

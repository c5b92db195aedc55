// A member that keeps any JSON value as JSON text, like Go's json.RawMessage: read as the
// text the value was written in, made compact, and written back as that text. Compact means
// that only the blanks between tokens go and that '<', '>', '&', U+2028 and U+2029 written
// as they are get escaped; everything else in it stays as the sender wrote it: its escapes
// ("\u00e9" is not turned into "é", nor "\/" into "/") and its bytes, invalid UTF-8
// included (unlike strings, which the writer repairs). Empty means absent (JSON null).
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace platform::json {

class Raw;

// The reader's and writer's access to a raw value's text.
struct RawAccess {
  static std::string& text(Raw& r);
  // Marks the text as written by the reader: compact already.
  static void set_compact(Raw& r);
  static bool compact(const Raw& r);
};

class Raw {
 public:
  Raw() = default;
  // json must be one valid JSON value; it is written made compact, as one that was read.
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
  // The text was written by the reader, compact already: written back as it is.
  bool compact_ = false;
};

inline std::string& RawAccess::text(Raw& r) { return r.text_; }
inline void RawAccess::set_compact(Raw& r) { r.compact_ = true; }
inline bool RawAccess::compact(const Raw& r) { return r.compact_; }

}  // namespace platform::json

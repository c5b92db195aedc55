// A member that keeps any JSON value as JSON text, like Go's json.RawMessage: read as the
// text the value was written in, made compact, and written back as that text. Compact means
// that only the blanks between tokens go and that '<', '>', '&', U+2028 and U+2029 written
// as they are get escaped; everything else in it stays as the sender wrote it: its escapes
// ("\u00e9" is not turned into "é", nor "\/" into "/") and its bytes, invalid UTF-8
// included (unlike strings, which the writer repairs). Empty means absent (JSON null).
#pragma once

#include <string>
#include <string_view>

namespace platform::json {

class Raw;

// The reader's access to a raw value's text.
struct RawAccess {
  static std::string& text(Raw& r);
};

// Made only by the reader, so its text is always compact already.
class Raw {
 public:
  Raw() = default;

  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }

  friend bool operator==(const Raw& a, const Raw& b) { return a.text_ == b.text_; }

 private:
  friend struct RawAccess;
  std::string text_;
};

inline std::string& RawAccess::text(Raw& r) { return r.text_; }

}  // namespace platform::json

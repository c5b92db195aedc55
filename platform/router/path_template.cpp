/*
 * Turns a template into a list of segments and matches request paths against it. compile cuts the
 * text at each '/' and stores a segment either as literal text or as prefix, variable and suffix,
 * refusing what it cannot represent. match tries the path as given, then without one trailing '/',
 * and match_exact walks path and segments side by side. A segment's variable number indexes both
 * the names and the caller's values.
 */
#include "platform/router/path_template.h"

#include <algorithm>
#include <boost/system/errc.hpp>

namespace platform::router {
namespace {

Error bad_template(std::string_view text, std::string_view why) {
  std::string message = "router: bad path template \"";
  message += text;
  message += "\": ";
  message += why;
  return Error(make_error_code(boost::system::errc::invalid_argument), std::move(message));
}

}  // namespace

Result<PathTemplate> PathTemplate::compile(std::string_view text) {
  if (!text.starts_with('/')) return bad_template(text, "must start with '/'");
  PathTemplate t;
  t.text_ = text;

  // One trailing '/' is not part of what must match: the router accepts a path with or
  // without it and redirects to the template's form.
  std::string_view body = text.substr(1);
  if (body.ends_with('/')) body.remove_suffix(1);
  // The size test tells "/" from "//", whose body is empty too. Only "/" returns here, with no
  // segments, a state match_exact treats specially.
  if (body.empty() && text.size() == 1) return t;  // "/": matches only the root

  std::size_t start = 0;
  while (true) {
    const std::size_t slash = body.find('/', start);
    // In the last piece slash is npos, and substr cuts the oversized count down to what is left.
    const std::string_view piece = body.substr(start, slash - start);
    Segment segment;
    const std::size_t open = piece.find('{');
    const std::size_t close = piece.find('}');
    if (open == std::string_view::npos) {
      if (close != std::string_view::npos) return bad_template(text, "unbalanced braces");
      segment.prefix = piece;
    } else {
      if (close == std::string_view::npos || close < open) {
        return bad_template(text, "unbalanced braces");
      }
      const std::string_view name = piece.substr(open + 1, close - open - 1);
      const std::string_view after = piece.substr(close + 1);
      if (name.empty()) return bad_template(text, "empty variable name");
      if (name.find_first_of("{:") != std::string_view::npos) {
        return bad_template(text, "variable patterns are not supported");
      }
      if (after.find_first_of("{}") != std::string_view::npos) {
        return bad_template(text, "one variable per segment");
      }
      if (std::find(t.names_.begin(), t.names_.end(), name) != t.names_.end()) {
        return bad_template(text, "duplicate variable name");
      }
      // Checked before the name is added, so variable numbers stay within 0 to 15 and fit a buffer
      // of max_variables.
      if (t.names_.size() == max_variables) return bad_template(text, "too many variables");
      segment.prefix = piece.substr(0, open);
      segment.suffix = after;
      segment.variable = static_cast<int>(t.names_.size());
      t.names_.emplace_back(name);
    }
    t.segments_.push_back(std::move(segment));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return t;
}

bool PathTemplate::match(std::string_view path, std::span<std::string_view> values) const {
  if (match_exact(path, values)) return true;
  // The root template matches "/" by this second try, which strips it to an empty path. A failed
  // try may already have written some values, so they mean something only when the result is true.
  return path.ends_with('/') && match_exact(path.substr(0, path.size() - 1), values);
}

bool PathTemplate::match_exact(std::string_view path, std::span<std::string_view> values) const {
  if (segments_.empty()) return path.empty();
  if (!path.starts_with('/')) return false;
  std::size_t pos = 1;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const Segment& want = segments_[i];
    const std::size_t slash = path.find('/', pos);
    const bool last = i + 1 == segments_.size();
    // The last template segment must end the path; the others must be followed by '/'.
    if (last != (slash == std::string_view::npos)) return false;
    const std::string_view got = path.substr(pos, slash - pos);
    if (want.variable < 0) {
      if (got != want.prefix) return false;
    } else {
      // The <= demands at least one byte for the variable and keeps prefix and suffix from
      // overlapping. With "file-{id}.json", "file-.json" has 10 bytes against 5 + 5 and fails,
      // while "file-7.json" has 11 and yields "7".
      if (got.size() <= want.prefix.size() + want.suffix.size() || !got.starts_with(want.prefix) ||
          !got.ends_with(want.suffix)) {
        return false;
      }
      values[want.variable] =
          got.substr(want.prefix.size(), got.size() - want.prefix.size() - want.suffix.size());
    }
    // After the last segment slash is npos and this wraps to 0, but the loop ends there and pos is
    // not read again.
    pos = slash + 1;
  }
  return true;
}

}  // namespace platform::router

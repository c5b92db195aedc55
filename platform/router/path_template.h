// A route's path template ("/v1.0/device/{device_id}/events") compiled once into segments, so
// matching a request path is a walk over its segments with no regex and no allocation.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace platform::router {

class PathTemplate {
 public:
  // More variables than this in one template are refused, so callers can keep the values in
  // a fixed buffer.
  static constexpr std::size_t max_variables = 16;

  // Compiles a template. It starts with '/'; "{name}" stands for one or more bytes other than
  // '/', at most one per segment, with literal text around it allowed ("/file-{id}.json").
  // Refused: unbalanced braces, empty or duplicate names, "{name:pattern}", two variables in
  // one segment, more than max_variables.
  static Result<PathTemplate> compile(std::string_view text);

  const std::string& text() const { return text_; }
  // Whether the template ends with '/': decides the direction of a trailing-slash redirect.
  bool ends_with_slash() const { return text_.ends_with('/'); }
  // Variable names in the order they appear.
  const std::vector<std::string>& variables() const { return names_; }

  // Whether `path` matches the whole template, with or without one trailing '/' beyond it.
  // On a match, values[i] is the text of variables()[i] (a view into `path`); `values` must
  // hold at least variables().size() entries.
  bool match(std::string_view path, std::span<std::string_view> values) const;
  // Whether a path with `slashes` '/' (ending with one: `trailing`) could match: a template
  // of n segments takes n slashes, or n + 1 with the trailing one. Tells most templates
  // apart from a path before any comparison.
  bool fits(std::size_t slashes, bool trailing) const {
    return slashes == segments_.size() || (trailing && slashes == segments_.size() + 1);
  }

 private:
  // A segment is literal text (variable < 0) or prefix + variable + suffix.
  struct Segment {
    std::string prefix;
    std::string suffix;
    int variable = -1;
  };

  bool match_exact(std::string_view path, std::span<std::string_view> values) const;

  std::string text_;
  std::vector<std::string> names_;
  std::vector<Segment> segments_;  // of the template without its trailing '/'
};

}  // namespace platform::router

// Any JSON value (Go's interface{} in a decoded document): what a document of unknown shape
// is read into so that it can be written again with Go's rules: objects with their keys in
// ascending byte order (of equal keys the later wins), numbers as float64.
//
// Held flat, as a sequence of nodes in document order with the texts in one buffer, so that
// reading, writing, copying and destroying never recurse, whatever the nesting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

class Any {
 public:
  Any() = default;  // null

  bool is_null() const { return nodes_.empty() || nodes_.front().kind == Kind::null; }

  // Makes room for a document of about json_size bytes, to spare regrowing.
  void reserve(std::size_t json_size) {
    nodes_.reserve(json_size / 8);
    texts_.reserve(json_size / 2);
  }

  // Appends the value as compact JSON: keys sorted, numbers in Go's float64 form.
  void encode(std::string& out) const;

 private:
  friend struct AnyAccess;

  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

  struct Node {
    Kind kind;
    bool boolean;
    std::uint32_t count;  // containers: members or elements; strings: byte length
    union {
      double number;
      std::uint64_t offset;  // strings (object keys too): where the text starts in texts_
      std::uint64_t end;     // containers: index of the first node after the container
    };
  };

  std::string_view text(const Node& n) const { return {texts_.data() + n.offset, n.count}; }

  std::vector<Node> nodes_;  // empty for null at the top
  std::string texts_;
};

}  // namespace platform::json

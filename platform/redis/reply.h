// One RESP2 reply as the server sent it: a tree of simple strings, errors, integers,
// bulk strings, nils and arrays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::redis {

struct Reply {
  enum class Type : std::uint8_t { simple, error, integer, bulk, nil, array };

  Type type = Type::nil;
  std::string str;              // simple, error, bulk
  std::int64_t integer = 0;     // integer
  std::vector<Reply> elements;  // array

  bool is(Type t) const { return type == t; }
};

}  // namespace platform::redis

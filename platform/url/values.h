// Query parameters: names mapped to lists of values, parsed from and encoded to the
// "a=1&b=2" form with Go net/url's rules (url.Values, url.ParseQuery).
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace platform::url {

// Names kept sorted, as Values::Encode sorts them; each name's values in the order added.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of name, or "" when there is none.
  std::string_view get(std::string_view name) const;
  // Every value of name, in order (empty when there is none).
  std::span<const std::string> all(std::string_view name) const;
  bool has(std::string_view name) const { return map_.find(name) != map_.end(); }

  void add(std::string_view name, std::string_view value);
  // Replaces every value of name with value.
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name);

  // "n1=v1&n1=v2&n2=v3": names sorted, values in order, both query-escaped.
  std::string encode() const;

  bool empty() const { return map_.empty(); }
  std::size_t size() const { return map_.size(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

  friend bool operator==(const Values&, const Values&) = default;

 private:
  Map map_;
};

struct ParsedQuery {
  Values values;
  platform::Error error;  // empty when every pair parsed
};

// Go's url.ParseQuery: pairs are separated by '&' only. A pair holding ';' is skipped with
// "invalid semicolon separator in query"; a pair with a bad escape is skipped with its escape
// error; parsing goes on. As in Go, a semicolon error replaces any earlier error, and
// otherwise the first error is kept.
ParsedQuery parse_query(std::string_view query);

// The same, adding to values (for merging several sources, as form parsing does).
platform::Error parse_query(std::string_view query, Values& values);

}  // namespace platform::url

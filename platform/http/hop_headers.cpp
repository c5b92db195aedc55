#include "platform/http/hop_headers.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/container/small_vector.hpp>
#include <string_view>

namespace platform::http {
namespace {

using boost::beast::http::field;

bool always_hop_by_hop(field f) {
  switch (f) {
    case field::connection:
    case field::proxy_connection:
    case field::keep_alive:
    case field::proxy_authenticate:
    case field::proxy_authorization:
    case field::te:
    case field::trailer:
    case field::transfer_encoding:
    case field::upgrade:
      return true;
    default:
      return false;
  }
}

// Up to this many named fields each field's name is compared with every one of them;
// beyond it the names are sorted once and each field's name is looked up among them.
constexpr std::size_t kFewNames = 8;

}  // namespace

// One pass over the fields, each told by its known-name code, instead of a lookup per
// name: a lookup compares names without regard to case, letter by letter. A request may
// name tens of thousands of fields in Connection; sorted, each field costs a few
// comparisons instead of one per named field. A sorted list, unlike a hash table, has no
// worst case that chosen names could bring about.
void remove_hop_by_hop(Fields& header) {
  // Views into the Connection fields' values, which therefore go last.
  boost::container::small_vector<std::string_view, kFewNames> named;
  for (const auto& f : header) {
    if (f.name() != field::connection) continue;
    any_element(f.value(), [&](std::string_view name) {
      if (!name.empty()) named.push_back(name);
      return false;
    });
  }
  const bool many = named.size() > kFewNames;
  if (many) std::sort(named.begin(), named.end(), boost::beast::iless());
  auto is_named = [&](std::string_view name) {
    if (many) return std::binary_search(named.begin(), named.end(), name, boost::beast::iless());
    return std::any_of(named.begin(), named.end(),
                       [&](std::string_view n) { return boost::beast::iequals(name, n); });
  };
  bool has_connection = false;
  for (auto it = header.begin(); it != header.end();) {
    if (it->name() == field::connection) {
      has_connection = true;
      ++it;
      continue;
    }
    const bool hop = always_hop_by_hop(it->name()) || is_named(it->name_string());
    it = hop ? header.erase(it) : std::next(it);
  }
  if (has_connection) erase_all(header, field::connection);
}

}  // namespace platform::http

#include "platform/http/hop_headers.h"

#include <boost/beast/core/string.hpp>
#include <boost/container/small_vector.hpp>
#include <string>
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

}  // namespace

// One pass over the fields, each told by its known-name code, instead of a lookup per
// name: a lookup compares names without regard to case, letter by letter.
void remove_hop_by_hop(Fields& header) {
  // Copies: the Connection fields that hold these names go in the same pass.
  boost::container::small_vector<std::string, 4> named;
  for (const auto& f : header) {
    if (f.name() != field::connection) continue;
    any_element(f.value(), [&](std::string_view name) {
      if (!name.empty()) named.emplace_back(name);
      return false;
    });
  }
  for (auto it = header.begin(); it != header.end();) {
    bool hop = always_hop_by_hop(it->name());
    for (std::size_t i = 0; !hop && i < named.size(); ++i) {
      hop = boost::beast::iequals(it->name_string(), named[i]);
    }
    it = hop ? header.erase(it) : std::next(it);
  }
}

}  // namespace platform::http

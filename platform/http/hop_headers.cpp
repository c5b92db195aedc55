#include "platform/http/hop_headers.h"

#include <string>
#include <vector>

namespace platform::http {

void remove_hop_by_hop(Fields& header) {
  static constexpr std::string_view hop_headers[] = {"Connection",
                                                     "Proxy-Connection",
                                                     "Keep-Alive",
                                                     "Proxy-Authenticate",
                                                     "Proxy-Authorization",
                                                     "Te",
                                                     "Trailer",
                                                     "Transfer-Encoding",
                                                     "Upgrade"};
  std::vector<std::string> named;
  auto range = header.equal_range("Connection");
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view name = rest.substr(0, comma);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (!name.empty()) named.emplace_back(name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (const auto& name : named) header.erase(name);
  for (auto name : hop_headers) header.erase(name);
}

}  // namespace platform::http

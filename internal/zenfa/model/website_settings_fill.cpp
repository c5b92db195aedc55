#include "internal/zenfa/model/website_settings_fill.h"

namespace zenfa::model {

std::vector<std::string> hole_store_keys(const platform::json::Transcoded& reply) {
  std::vector<std::string> keys;
  const std::vector<std::string_view> domains = reply.hole_keys();
  keys.reserve(domains.size());
  for (std::string_view domain : domains) keys.push_back(quillstead::store_key(domain));
  return keys;
}

std::string fill_website_holes(const platform::json::Transcoded& reply,
                               std::span<const std::optional<std::string>> stored) {
  static const std::optional<std::string> none;
  // Load-balancer settings take about 300 bytes as text.
  return reply.fill(
      [&](std::size_t i, std::string& out) {
        platform::json::encode_to(
            out, load_balancer_settings_from_stored(i < stored.size() ? stored[i] : none));
      },
      reply.keys.size() * 320);
}

}  // namespace zenfa::model

#include "internal/zenfa/model/website.h"

#include "internal/zenfa/model/website_settings_fill.h"

namespace zenfa::model {

void PrepareDecodedWebsite(Website& w) {
  if (!w.Settings) w.Settings.emplace();
  // Whatever the JSON said is not ours to show: the part is filled from the store.
  w.Settings->Loadbalancer.reset();
}

std::vector<std::string> HoleStoreKeys(const platform::json::Transcoded& reply) {
  std::vector<std::string> keys;
  const std::vector<std::string_view> domains = reply.hole_keys();
  keys.reserve(domains.size());
  for (std::string_view domain : domains) keys.push_back(quillstead::StoreKey(domain));
  return keys;
}

std::string FillWebsiteHoles(const platform::json::Transcoded& reply,
                             std::span<const std::optional<std::string>> stored) {
  static const std::optional<std::string> none;
  // Load-balancer settings take about 300 bytes as text.
  return reply.fill(
      [&](std::size_t i, std::string& out) {
        platform::json::encode_to(
            out, LoadBalancerSettingsFromStored(i < stored.size() ? stored[i] : none));
      },
      reply.keys.size() * 320);
}

}  // namespace zenfa::model

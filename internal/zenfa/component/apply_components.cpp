#include "internal/zenfa/component/apply_components.h"

#include <string_view>
#include <unordered_map>
#include <vector>

namespace zenfa::component {

platform::Error ApplyComponentsToWebsiteAsSettings(model::Website& website,
                                                   std::span<const model::Component> components) {
  if (components.empty()) return {};
  std::size_t count = 0;
  for (const model::Component& c : components) count += c.Features ? c.Features->size() : 0;

  // Winners are kept in first-seen order so that the outcome does not depend on hashing
  // when two winners share a label.
  std::unordered_map<std::string_view, std::size_t> slot_of;
  std::vector<const model::ComponentFeature*> winners;
  slot_of.reserve(count);
  winners.reserve(count);
  for (const model::Component& c : components) {
    if (!c.Features) continue;
    for (const model::ComponentFeature& f : *c.Features) {
      auto [it, added] = slot_of.try_emplace(f.FeatureID, winners.size());
      if (added) {
        winners.push_back(&f);
      } else if (f.Priority > winners[it->second]->Priority) {
        winners[it->second] = &f;
      }
    }
  }
  for (const model::ComponentFeature* f : winners) f->ApplyToWebsite(website);
  return {};
}

}  // namespace zenfa::component

#include "internal/zenfa/model/website.h"

namespace zenfa::model {

void prepare_decoded_website(Website& w) {
  if (!w.Settings) w.Settings.emplace();
  // Whatever the JSON said is not ours to show: the part is filled from the store.
  w.Settings->Loadbalancer.reset();
}

}  // namespace zenfa::model

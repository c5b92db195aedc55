// Applying the features of a website's assigned components to the website: per feature id
// the feature of highest priority wins, then each winner sets what its label names.
#pragma once

#include <span>

#include "internal/zenfa/model/component.h"
#include "internal/zenfa/model/website.h"
#include "platform/error/error.h"

namespace zenfa::component {

// Changes website in place. Among features sharing a FeatureID the one with the greatest
// Priority is applied; of equal priorities the first in list order. Winners are applied in
// the order their ids first appear. Never fails; the error is for the caller's uniformity.
platform::Error ApplyComponentsToWebsiteAsSettings(model::Website& website,
                                                   std::span<const model::Component> components);

}  // namespace zenfa::component

/*
 * Defines the shared version string, which is empty until assigned.
 */
#include "internal/zenfa/model/app_version.h"

namespace zenfa::model {

std::string AppVersion;

}  // namespace zenfa::model

/*
 * Overwrites a report's gateway version with AppVersion, unless that is empty.
 */
#include "internal/zenfa/model/version.h"

#include "internal/zenfa/model/app_version.h"

namespace zenfa::model {

void report_own_version(Version& v) {
  if (!AppVersion.empty()) v.Quillstead = AppVersion;
}

}  // namespace zenfa::model

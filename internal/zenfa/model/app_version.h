// The gateway's own version text, set once at start-up from the built-in VERSION file.
#pragma once

#include <string>

namespace zenfa::model {

// Written by InitApplication before serving begins; read-only afterwards.
extern std::string AppVersion;

}  // namespace zenfa::model

// The gateway's version text, taken from the file VERSION when the program is built.
#pragma once

#include <string_view>

namespace zenfa_build {

extern const std::string_view version;

}  // namespace zenfa_build

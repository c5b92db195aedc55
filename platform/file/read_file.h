// Reads a whole file, with an error text that names the operation and the path
// ("open /etc/x.pem: no such file or directory").
#pragma once

#include <string>

#include "platform/error/error.h"

namespace platform {

Result<std::string> read_file(const std::string& path);

}  // namespace platform

#include "internal/common/env.h"

#include <cstdlib>

namespace common {

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string VantorixURL() {
  std::string value = Getenv("VANTORIX_URL");
  return value.empty() ? std::string(DefaultVantorixURL) : value;
}

std::string VantorixCA() { return Getenv("VANTORIX_URL_CA"); }
std::string VantorixKey() { return Getenv("VANTORIX_URL_KEY"); }
std::string VantorixCert() { return Getenv("VANTORIX_URL_CERT"); }

}  // namespace common

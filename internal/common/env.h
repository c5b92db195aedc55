// Accessors of the environment variables that configure the upstream.
// A variable set to the empty string counts as unset.
#pragma once

#include <string>
#include <string_view>

namespace common {

// The upstream base URL used when VANTORIX_URL is unset or empty.
inline constexpr std::string_view DefaultVantorixURL = "https://mgmt.vantorix.test/";

// The value of a variable, or empty when unset.
std::string Getenv(const char* name);

std::string VantorixURL();   // VANTORIX_URL, or DefaultVantorixURL
std::string VantorixCA();    // VANTORIX_URL_CA
std::string VantorixKey();   // VANTORIX_URL_KEY
std::string VantorixCert();  // VANTORIX_URL_CERT

}  // namespace common

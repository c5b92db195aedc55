// PEM loading for TLS clients: trust anchors from a CA bundle and a client key pair
// checked against its certificate.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace platform::tls {

using Certificate = std::shared_ptr<X509>;
using PrivateKey = std::shared_ptr<EVP_PKEY>;

// Every "CERTIFICATE" block of `pem` that parses, in order; other blocks and blocks
// that do not parse are skipped without error.
std::vector<Certificate> parse_certificates(std::string_view pem);

struct KeyPair {
  std::vector<Certificate> chain;  // leaf first, then intermediates
  PrivateKey key;
};

// The certificate chain of `cert_pem` with the first private key of `key_pem`; fails
// unless the key belongs to the leaf certificate. Encrypted keys are refused, never
// prompted for.
Result<KeyPair> load_key_pair(std::string_view cert_pem, std::string_view key_pem);

}  // namespace platform::tls

// Feeds arbitrary bytes to the PEM loading of trust anchors and client key pairs. A NUL
// byte splits the input into the certificate text and the key text; without one, both are
// the whole input (a file holding both). Traps when a key pair loads whose key is missing or
// does not belong to its leaf certificate, when a chain holds a certificate that
// parse_certificates does not find, or when loading leaves an OpenSSL error queued.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "platform/tls/pem.h"

namespace {

namespace tls = platform::tls;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "pem_fuzz: %s\n", what);
    __builtin_trap();
  }
}

// Loading leaves no error on the thread's OpenSSL queue for a later TLS call to take as
// its own.
void check_error_queue() {
  if (const unsigned long left = ERR_peek_error()) {
    char text[256];
    ERR_error_string_n(left, text, sizeof text);
    std::fprintf(stderr, "pem_fuzz: left queued: %s\n", text);
    check(false, "an OpenSSL error left queued");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  const std::string_view cert_pem = in.substr(0, nul);
  const std::string_view key_pem = nul == std::string_view::npos ? in : in.substr(nul + 1);

  const auto anchors = tls::parse_certificates(cert_pem);
  check_error_queue();
  for (const auto& cert : anchors) check(cert != nullptr, "an empty trust anchor");

  auto pair = tls::load_key_pair(cert_pem, key_pem);
  check_error_queue();
  if (pair) {
    check(!pair->chain.empty() && pair->key != nullptr, "a key pair without chain or key");
    check(pair->chain.size() == anchors.size(), "a chain that parse_certificates reads otherwise");
    for (std::size_t i = 0; i < anchors.size(); ++i) {
      check(X509_cmp(pair->chain[i].get(), anchors[i].get()) == 0, "a chain in another order");
    }
    check(X509_check_private_key(pair->chain.front().get(), pair->key.get()) == 1,
          "a key that is not the leaf's");
    ERR_clear_error();  // what the checks above queued is theirs
  } else {
    check(!pair.error().message().empty(), "an error without text");
  }
  return 0;
}

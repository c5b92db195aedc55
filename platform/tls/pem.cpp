/*
 * Turns PEM text into reference-counted OpenSSL objects. Both entry points cut their input into
 * blocks with pem_blocks, pick blocks by type and let OpenSSL decode them through a memory BIO.
 * parse_certificates is lenient and keeps what parses, while load_key_pair stops at the first
 * problem with a message naming it. Its last steps compare the key with the first certificate, so
 * the leaf must come first in the input.
 */
#include "platform/tls/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>

namespace platform::tls {
namespace {

// Both views point into the scanned text, which must outlive the block.
struct PemBlock {
  std::string_view type;
  std::string_view text;  // from "-----BEGIN" to the end of the "-----END ...-----" line
};

// Splits `pem` into its BEGIN/END blocks; text between blocks is ignored, and a block
// without its END line ends the scan.
std::vector<PemBlock> pem_blocks(std::string_view pem) {
  static constexpr std::string_view begin = "-----BEGIN ";
  static constexpr std::string_view dashes = "-----";
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while ((pos = pem.find(begin, pos)) != std::string_view::npos) {
    size_t type_start = pos + begin.size();
    size_t type_end = pem.find(dashes, type_start);
    if (type_end == std::string_view::npos) break;
    std::string_view type = pem.substr(type_start, type_end - type_start);
    // A line break inside the type means the dashes belong to a later line, so this BEGIN is no
    // header. The scan resumes just after it and can still find a proper block below.
    if (type.find('\n') != std::string_view::npos) {
      pos = type_start;
      continue;
    }
    // The END line must name the same type; an END line of another type is passed over as block
    // content.
    std::string end_line = "-----END " + std::string(type) + "-----";
    size_t end = pem.find(end_line, type_end);
    if (end == std::string_view::npos) break;
    size_t stop = end + end_line.size();
    blocks.push_back({type, pem.substr(pos, stop - pos)});
    pos = stop;
  }
  return blocks;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads text in place without copying it, so text must stay alive until parsing is done.
BioPtr memory_bio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// Yields an empty pointer when OpenSSL can't parse the block; the caller decides whether to skip
// it or fail.
Certificate parse_certificate(std::string_view block) {
  BioPtr bio = memory_bio(block);
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  return cert ? Certificate(cert, &X509_free) : Certificate();
}

// Refuses to decrypt: a key that needs a pass phrase fails to load instead of asking
// on the terminal.
int no_password(char*, int, int, void*) { return 0; }

// "RSA PRIVATE KEY" (15 characters) ends in the 12-character suffix and passes; the suffix alone,
// with nothing before its space, does not.
bool is_private_key_type(std::string_view type) {
  static constexpr std::string_view suffix = " PRIVATE KEY";
  return type == "PRIVATE KEY" ||
         (type.size() > suffix.size() && type.substr(type.size() - suffix.size()) == suffix);
}

Error tls_error(std::string text) {
  return Error(boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
               std::move(text));
}

}  // namespace

std::vector<Certificate> parse_certificates(std::string_view pem) {
  std::vector<Certificate> certs;
  for (const PemBlock& block : pem_blocks(pem)) {
    if (block.type != "CERTIFICATE") continue;
    if (Certificate cert = parse_certificate(block.text)) certs.push_back(std::move(cert));
  }
  return certs;
}

Result<KeyPair> load_key_pair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair pair;
  std::vector<PemBlock> cert_blocks = pem_blocks(cert_pem);
  bool found_certificate_block = false;
  for (const PemBlock& block : cert_blocks) {
    if (block.type != "CERTIFICATE") continue;
    found_certificate_block = true;
    Certificate cert = parse_certificate(block.text);
    if (!cert) return tls_error("tls: failed to parse certificate: x509: malformed certificate");
    pair.chain.push_back(std::move(cert));
  }
  // Tells input without a single complete PEM block from input whose blocks all have other types.
  if (!found_certificate_block) {
    return tls_error(cert_blocks.empty()
                         ? "tls: failed to find any PEM data in certificate input"
                         : "tls: failed to find \"CERTIFICATE\" PEM block in certificate input");
  }

  std::vector<PemBlock> key_blocks = pem_blocks(key_pem);
  const PemBlock* key_block = nullptr;
  for (const PemBlock& block : key_blocks) {
    // The loop ends at the first key, so a certificate before it is an error and one after it goes
    // unnoticed. Blocks of other types are skipped.
    if (block.type == "CERTIFICATE") {
      return tls_error("tls: found a certificate rather than a key in the PEM for the private key");
    }
    if (is_private_key_type(block.type)) {
      key_block = &block;
      break;
    }
  }
  if (!key_block) {
    return tls_error(key_blocks.empty() ? "tls: failed to find any PEM data in key input"
                                        : "tls: failed to find PEM block with type ending in "
                                          "\"PRIVATE KEY\" in key input");
  }
  BioPtr bio = memory_bio(key_block->text);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, &no_password, nullptr);
  ERR_clear_error();
  if (!key) return tls_error("tls: failed to parse private key");
  pair.key = PrivateKey(key, &EVP_PKEY_free);

  // Decodes the certificate's key on first use, queuing an error when it cannot. Like every
  // step here, it must leave the thread's error queue empty: a later OpenSSL call would
  // read the stale error as its own.
  EVP_PKEY* public_key = X509_get0_pubkey(pair.chain.front().get());
  ERR_clear_error();
  // Differing key types, such as an RSA key with an EC certificate, get their own message; the
  // check below compares the keys themselves.
  if (!public_key || EVP_PKEY_id(public_key) != EVP_PKEY_id(pair.key.get())) {
    return tls_error("tls: private key type does not match public key type");
  }
  if (X509_check_private_key(pair.chain.front().get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return tls_error("tls: private key does not match public key");
  }
  return pair;
}

}  // namespace platform::tls

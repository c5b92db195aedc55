// Test certificates made on the fly: a CA and leaf certificates it signs, as PEM text.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct PemPair {
  std::string cert;
  std::string key;
};

// A self-signed CA certificate with an EC P-256 key.
PemPair make_ca(const std::string& common_name);

// A certificate signed by `ca` for the given DNS names and IP addresses (both as
// subjectAltName entries), usable for TLS servers and clients.
PemPair make_leaf(const PemPair& ca, const std::string& common_name,
                  const std::vector<std::string>& dns_names,
                  const std::vector<std::string>& ip_addresses);

// A folder under /tmp removed with the object; write() puts a file in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace testing_support

/*
 * Start-up settings are gathered step by step into one Application, and a step that finds bad
 * input calls fatal, so the lines after it use its result unchecked. The CA bundle and the client
 * key pair both go into urlTlsConfig, which must be filled before the TLS context is built from
 * it.
 */
#include "internal/zenfa/application.h"

#include <cstdlib>

#include "internal/common/env.h"
#include "internal/localdb/localdb.h"
#include "internal/zenfa/model/app_version.h"
#include "internal/zenfa/upstream_address.h"
#include "platform/file/read_file.h"
#include "platform/log/log.h"

namespace zenfa {

void fatal(std::string_view message) {
  platform::log::write(message);
  // std::_Exit runs no destructors or atexit handlers, so the message is flushed explicitly first.
  platform::log::flush();
  std::_Exit(1);
}

namespace {

std::string read_or_die(const std::string& path) {
  auto data = platform::read_file(path);
  if (!data) fatal(fmt::format("failed to read file {}: {}", path, data.error().message()));
  return std::move(*data);
}

}  // namespace

Application InitApplication(std::string_view version) {
  Application app;
  model::AppVersion = std::string(version);

  std::string base = common::VantorixURL();
  auto url = platform::url::parse(base);
  if (!url) {
    fatal(fmt::format("VANTORIX_URL contains invalid URL value: {}, {}", base,
                      url.error().message()));
  }
  app.url = std::move(*url);

  if (std::string ca = common::VantorixCA(); !ca.empty()) {
    if (!app.urlTlsConfig) app.urlTlsConfig.emplace();
    app.urlTlsConfig->roots = platform::tls::parse_certificates(read_or_die(ca));
  }

  std::string key_path = common::VantorixKey();
  std::string cert_path = common::VantorixCert();
  // With only one of the two paths set, neither file is read and no client certificate is
  // configured.
  if (!key_path.empty() && !cert_path.empty()) {
    // Emplacing unconditionally would discard the roots loaded from the CA bundle above.
    if (!app.urlTlsConfig) app.urlTlsConfig.emplace();
    std::string key = read_or_die(key_path);
    std::string cert = read_or_die(cert_path);
    auto pair = platform::tls::load_key_pair(cert, key);
    if (!pair) fatal(fmt::format("Invalid keypair, {}", pair.error().message()));
    app.urlTlsConfig->certificate = std::move(*pair);
  }

  auto context = platform::tls::make_client_context(
      app.urlTlsConfig ? *app.urlTlsConfig : platform::tls::ClientConfig{});
  if (!context) fatal(context.error().message());
  app.tls_context = std::move(*context);

  app.hosts = &system_hosts_file();
  localdb::DBWithContext(localdb::NoDeadline);
  return app;
}

}  // namespace zenfa

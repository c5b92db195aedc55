// The Debian package as an operator meets it: installed with dpkg into a scratch root, its
// files where Debian expects them with the right modes and owners, and the installed
// gateway started with the settings file it ships (the lines the test needs uncommented),
// answering an authenticated request between a real redis-server and the fake upstream.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/fake_upstream.h"
#include "tests/support/gateway.h"
#include "tests/support/ports.h"
#include "tests/support/redis_server.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The package under test, built by the run's fixture (ZENFA_PACKAGE).
std::string package() {
  const char* path = std::getenv("ZENFA_PACKAGE");
  return path ? path : "";
}

// Runs a shell command; its standard output, or a failure naming the command.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::array<char, 4096> buf{};
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;)
    out.append(buf.data(), n);
  if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command + "\n" + out);
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string version_without_v() {
  std::string v = read_file(fs::path(ZENFA_SOURCE_DIR) / "VERSION");
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
  return v.substr(v.starts_with('v') ? 1 : 0);
}

// One installation for the whole suite: dpkg -i into a scratch root with an admin folder of
// its own. The maintainer scripts run outside a chroot (the root holds no shell) with
// DPKG_ROOT set, as dpkg does for such roots, so they touch nothing of this machine.
class PackageInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ =
        new fs::path(fs::temp_directory_path() / ("zenfa-package-" + std::to_string(::getpid())));
    fs::remove_all(*root_);
    for (const char* dir : {"var/lib/dpkg/updates", "var/lib/dpkg/info"}) {
      fs::create_directories(*root_ / dir);
    }
    std::ofstream(*root_ / "var/lib/dpkg/status").close();
    install_log_ = new std::string(
        run("dpkg --root=" + root_->string() +
            " --force-script-chrootless --force-depends --force-not-root --force-unsafe-io"
            " --log=/dev/null -i " +
            package() + " 2>&1"));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
    delete install_log_;
  }
  static fs::path path(const std::string& inside) { return *root_ / inside; }
  static std::string dpkg_query(const std::string& format) {
    return run("dpkg-query --root=" + root_->string() + " -W -f='" + format + "' zenfa");
  }

  static fs::path* root_;
  static std::string* install_log_;
};
fs::path* PackageInstall::root_ = nullptr;
std::string* PackageInstall::install_log_ = nullptr;

TEST_F(PackageInstall, FilesModesAndOwners) {
  EXPECT_EQ(dpkg_query("${db:Status-Status} ${Version}"), "installed " + version_without_v())
      << *install_log_;
  // What the package itself records: every entry owned by root, with these modes.
  std::map<std::string, std::string> want = {
      {"./usr/sbin/zenfa", "-rwxr-xr-x"},
      {"./lib/systemd/system/zenfa.service", "-rw-r--r--"},
      {"./etc/default/zenfa", "-rw-r--r--"},
      {"./usr/share/man/man8/zenfa.8.gz", "-rw-r--r--"},
      {"./usr/share/doc/zenfa/copyright", "-rw-r--r--"},
      {"./usr/share/doc/zenfa/changelog.Debian.gz", "-rw-r--r--"},
      {"./usr/share/doc/zenfa/examples/tls.conf", "-rw-r--r--"},
  };
  std::istringstream listing(run("dpkg-deb --contents " + package()));
  for (std::string line; std::getline(listing, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, name;
    fields >> mode >> owner >> size >> date >> time >> name;
    EXPECT_EQ(owner, "root/root") << line;
    if (mode.starts_with('d')) {
      EXPECT_EQ(mode, "drwxr-xr-x") << line;
    } else if (auto it = want.find(name); it != want.end()) {
      EXPECT_EQ(mode, it->second) << line;
      want.erase(it);
    } else {
      ADD_FAILURE() << "unexpected file in the package: " << line;
    }
  }
  for (const auto& [name, mode] : want) ADD_FAILURE() << "missing from the package: " << name;

  // What dpkg laid down.
  for (const char* file : {"usr/sbin/zenfa", "lib/systemd/system/zenfa.service",
                           "etc/default/zenfa", "usr/share/man/man8/zenfa.8.gz"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path(file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, std::string(file) == "usr/sbin/zenfa" ? 0755u : 0644u) << file;
    EXPECT_EQ(st.st_uid, ::getuid()) << file;
  }
}

TEST_F(PackageInstall, ControlFieldsAndDebianFiles) {
  // Dependencies come from dpkg-shlibdeps, so the libraries the executable links appear.
  std::string depends = dpkg_query("${Depends}");
  for (const char* library : {"libc6", "libssl3", "libsystemd0", "libjemalloc2"}) {
    EXPECT_NE(depends.find(library), std::string::npos) << depends;
  }
  EXPECT_EQ(dpkg_query("${Recommends}"), "redis-server");
  EXPECT_EQ(dpkg_query("${Conffiles}").find("/etc/default/zenfa "), 1u)
      << dpkg_query("${Conffiles}");

  std::string sections = run("readelf -S " + path("usr/sbin/zenfa").string());
  EXPECT_EQ(sections.find(".symtab"), std::string::npos) << "not stripped";
  EXPECT_EQ(sections.find(".debug_"), std::string::npos) << "not stripped";

  EXPECT_NE(run("gzip -dc " + path("usr/share/man/man8/zenfa.8.gz").string()).find(".TH ZENFA 8"),
            std::string::npos);
  EXPECT_EQ(run("gzip -dc " + path("usr/share/doc/zenfa/changelog.Debian.gz").string())
                .find("zenfa (" + version_without_v() + ") "),
            0u);
  EXPECT_EQ(read_file(path("usr/share/doc/zenfa/copyright"))
                .find("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"),
            0u);
  // Neither enabled nor started by the installation: the gateway needs settings first.
  EXPECT_FALSE(fs::exists(path("etc/systemd/system/multi-user.target.wants/zenfa.service")));
}

// The installed executable with the shipped settings file, sourced by a shell after the
// test uncomments the lines it needs; every other line keeps its commented default.
TEST_F(PackageInstall, StartsWithTheShippedSettingsAndServes) {
  RedisServer redis;
  const std::string key = "package-test-key";
  redis.run({"HSET", "settings", "api-key", key});
  FakeUpstream upstream;
  CannedResponse reply;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = "[]";
  upstream.respond(reply);
  const int port = free_port();

  std::string settings = read_file(path("etc/default/zenfa"));
  std::map<std::string, std::string> set = {{"REDIS_HOST", redis.address()},
                                            {"VANTORIX_URL", upstream.base_url()},
                                            {"ZENFA_LISTEN", "127.0.0.1:" + std::to_string(port)}};
  for (const auto& [name, value] : set) {
    std::regex commented("^#" + name + "=.*$", std::regex::multiline);
    ASSERT_TRUE(std::regex_search(settings, commented)) << name;
    settings = std::regex_replace(settings, commented, name + "=" + value);
  }
  fs::path file = path("zenfa.settings");
  std::ofstream(file) << settings;

  // None of the gateway's variables comes from the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  std::istringstream names(
      run("grep -o '^#\\?[A-Z_]*=' " + path("etc/default/zenfa").string() + " | tr -d '#='"));
  for (std::string name; std::getline(names, name);) env[name] = std::nullopt;
  env["NOTIFY_SOCKET"] = std::nullopt;
  Process gateway(
      "/bin/sh",
      {"-c", "set -a; . \"$0\"; exec \"$1\"", file.string(), path("usr/sbin/zenfa").string()}, env);
  ASSERT_TRUE(gateway.wait_for_output(
      "Vantorix Zenfa Server is running at 127.0.0.1:" + std::to_string(port),
      std::chrono::seconds(20)))
      << gateway.output();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!accepts_connections(port) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(gateway.running()) << gateway.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto refused = http_request(port, "GET", "/v1.0/device");
  EXPECT_EQ(refused.status, 403u);
  auto res = http_request(port, "GET", "/v1.0/device", {{"Authorization", "Bearer " + key}});
  EXPECT_EQ(res.status, 200u) << gateway.output();
  EXPECT_EQ(res.body, "[]");
  ASSERT_EQ(upstream.request_count(), 1u);
  EXPECT_EQ(upstream.requests()[0].method, "GET");

  gateway.kill(SIGTERM);
  EXPECT_EQ(gateway.wait(std::chrono::seconds(20)), 0) << gateway.output();
}

}  // namespace

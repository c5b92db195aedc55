// The packaging sources kept in step with what users read: the settings file and the
// manual page name every variable of the README's configuration table (the file with the
// same defaults), and the Debian changelog's newest entry is the version being built.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string source(const std::string& name) {
  std::ifstream in(fs::path(ZENFA_SOURCE_DIR) / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Variable -> default of the README's configuration table: the text in backticks, or ""
// where the default is a description ("none", "system trust store").
std::map<std::string, std::string> readme_settings() {
  std::string readme = source("README.md");
  std::size_t begin = readme.find("\n## Configuration\n");
  std::size_t end = readme.find("\n#", begin + 1);
  std::istringstream table(readme.substr(begin, end - begin));
  std::map<std::string, std::string> settings;
  static const std::regex row(R"(^\| `([A-Z_]+)` \| ([^|]*) \|)");
  static const std::regex literal(R"(^`([^`]*)`$)");
  for (std::string line; std::getline(table, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    std::string fallback = m[2];
    while (!fallback.empty() && fallback.back() == ' ') fallback.pop_back();
    std::smatch lit;
    settings[m[1]] = std::regex_match(fallback, lit, literal) ? std::string(lit[1]) : "";
  }
  return settings;
}

// Variable -> value of the commented-out lines of the shipped settings file.
std::map<std::string, std::string> default_file_settings() {
  std::istringstream file(source("packaging/zenfa.default"));
  std::map<std::string, std::string> settings;
  static const std::regex line_form(R"(^#([A-Z_]+)=(.*)$)");
  for (std::string line; std::getline(file, line);) {
    std::smatch m;
    if (std::regex_match(line, m, line_form)) settings[m[1]] = m[2];
  }
  return settings;
}

TEST(PackageSources, SettingsFileHasEveryReadmeVariableWithItsDefault) {
  auto readme = readme_settings();
  ASSERT_GE(readme.size(), 10u) << "the README's configuration table was not found";
  auto file = default_file_settings();
  for (const auto& [name, fallback] : readme) {
    auto it = file.find(name);
    if (it == file.end()) {
      ADD_FAILURE() << name << " is in the README's table but not in packaging/zenfa.default";
      continue;
    }
    EXPECT_EQ(it->second, fallback) << name;
  }
  for (const auto& [name, value] : file) {
    EXPECT_TRUE(readme.contains(name)) << name << " is in packaging/zenfa.default only";
  }
  // Only comments and blank lines: every setting stays at the gateway's own default.
  std::istringstream lines(source("packaging/zenfa.default"));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.empty() || line.starts_with('#')) << line;
  }
}

TEST(PackageSources, ManualPageDescribesEveryReadmeVariable) {
  std::string page = source("packaging/zenfa.8");
  for (const auto& [name, fallback] : readme_settings()) {
    EXPECT_NE(page.find(".B " + name + "\n"), std::string::npos) << name;
  }
}

TEST(PackageSources, ChangelogTopEntryIsTheVersion) {
  std::string version = source("VERSION");
  while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back()))) {
    version.pop_back();
  }
  if (version.starts_with('v')) version.erase(0, 1);
  std::string changelog = source("packaging/changelog");
  EXPECT_EQ(changelog.substr(0, changelog.find('\n')),
            "zenfa (" + version + ") unstable; urgency=medium");
}

}  // namespace

// The sample lines of a scrape as a map from series ("name{labels}") to value text.
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace metrics_test {

inline std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

}  // namespace metrics_test

#include "platform/url/values.h"

#include "platform/url/error.h"
#include "platform/url/escape.h"

namespace platform::url {

std::string_view Values::get(std::string_view name) const {
  const auto it = map_.find(name);
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::span<const std::string> Values::all(std::string_view name) const {
  const auto it = map_.find(name);
  if (it == map_.end()) return {};
  return it->second;
}

void Values::add(std::string_view name, std::string_view value) {
  auto it = map_.find(name);
  if (it == map_.end()) it = map_.emplace(std::string(name), std::vector<std::string>{}).first;
  it->second.emplace_back(value);
}

void Values::set(std::string_view name, std::string_view value) {
  auto it = map_.find(name);
  if (it == map_.end()) it = map_.emplace(std::string(name), std::vector<std::string>{}).first;
  it->second.assign(1, std::string(value));
}

void Values::erase(std::string_view name) {
  if (const auto it = map_.find(name); it != map_.end()) map_.erase(it);
}

std::string Values::encode() const {
  std::string out;
  std::string name;
  for (const auto& [raw_name, values] : map_) {
    name.clear();
    append_escaped(name, raw_name, Encoding::query_component);
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += name;
      out += '=';
      append_escaped(out, value, Encoding::query_component);
    }
  }
  return out;
}

platform::Error parse_query(std::string_view query, Values& values) {
  platform::Error error;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      error = platform::Error(errc::semicolon_separator);
      continue;
    }
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = query_unescape(pair.substr(0, eq));
    if (!name) {
      if (!error) error = name.error();
      continue;
    }
    auto value =
        query_unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) {
      if (!error) error = value.error();
      continue;
    }
    values.add(*name, *value);
  }
  return error;
}

ParsedQuery parse_query(std::string_view query) {
  ParsedQuery parsed;
  parsed.error = parse_query(query, parsed.values);
  return parsed;
}

}  // namespace platform::url

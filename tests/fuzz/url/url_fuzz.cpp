// Feeds arbitrary bytes through every entry point of platform_url and checks the invariants
// that must hold for any input: no crash, escaping round-trips, parse results re-serialise
// and clean paths are fixed points; parsed query values are what a map of lists of strings
// (the plain way to hold them) holds, however the query is cut in two.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url/clean_path.h"
#include "platform/url/escape.h"
#include "platform/url/url.h"
#include "platform/url/values.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace url = platform::url;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  for (auto mode :
       {url::Encoding::path, url::Encoding::path_segment, url::Encoding::query_component,
        url::Encoding::user_password, url::Encoding::fragment}) {
    auto back = url::unescape(url::escape(in, mode), mode);
    check(back && *back == in);
  }

  // The comparing helpers agree with building and comparing, for any split of the input.
  const std::string_view a = in.substr(0, in.size() / 2), b = in.substr(in.size() / 2);
  for (auto mode : {url::Encoding::path, url::Encoding::query_component, url::Encoding::host}) {
    check(url::escapes_to(a, mode, b) == (url::escape(a, mode) == b));
    auto decoded = url::unescape(a, mode);
    check(url::unescapes_to(a, mode, b) == (decoded && *decoded == b));
  }

  const std::string cleaned = url::clean_path(in);
  check(!cleaned.empty() && cleaned[0] == '/' && url::clean_path(cleaned) == cleaned);

  auto parsed = url::parse_query(in);
  check(url::parse_query(parsed.values.encode()).values == parsed.values);

  constexpr auto npos = std::string_view::npos;
  std::map<std::string, std::vector<std::string>> plain;
  for (std::string_view rest = in; !rest.empty();) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != npos) continue;
    const std::size_t eq = pair.find('=');
    auto name = url::query_unescape(pair.substr(0, eq));
    auto value = url::query_unescape(eq == npos ? std::string_view() : pair.substr(eq + 1));
    if (name && value) plain[*name].push_back(*value);
  }
  check(parsed.values.size() == plain.size());
  auto held = parsed.values.begin();
  for (const auto& [name, values] : plain) {
    check(held != parsed.values.end());
    const auto [held_name, held_values] = *held;
    check(held_name == name);
    check(std::equal(held_values.begin(), held_values.end(), values.begin(), values.end()));
    check(parsed.values.has(name) && parsed.values.get(name) == values.front());
    ++held;
  }
  check(held == parsed.values.end());
  if (const std::size_t cut = in.find('&', in.size() / 2); cut != npos) {
    url::Values added = url::parse_query(in.substr(0, cut)).values;
    (void)url::parse_query(in.substr(cut + 1), added);
    check(added == parsed.values);
  }

  for (auto* parse : {&url::parse, &url::parse_request_uri}) {
    auto u = parse(in);
    if (!u) continue;
    auto path = url::unescape(u->escaped_path(), url::Encoding::path);
    check(u->path == "*" || (path && *path == u->path));
    (void)u->string();
    (void)u->request_uri();
    (void)u->hostname();
    (void)u->port();
  }
  return 0;
}

// Feeds arbitrary bytes through every entry point of platform_url and checks the invariants
// that must hold for any input: no crash, escaping round-trips, parse results re-serialise
// and clean paths are fixed points.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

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

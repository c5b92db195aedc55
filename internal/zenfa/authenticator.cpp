// Bearer authentication against the access key kept in the store, read on every request
// so a new key takes effect at once; or, with the access key cache, read only for a token
// that is not the key held (access_key_cache.h).
#include <openssl/crypto.h>

#include "internal/zenfa/access_key_cache.h"
#include "internal/zenfa/metrics.h"
#include "internal/zenfa/router.h"
#include "internal/zenfa/with_context.h"

namespace zenfa {
namespace {

namespace bhttp = boost::beast::http;

boost::asio::awaitable<void> forbid(http::ResponseWriter& w, std::string_view message) {
  w.header().erase(bhttp::field::content_length);
  w.header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.write_header(403);
  std::string body(message);
  body += '\n';
  co_await w.write(body);
}

// Equal texts, compared in time that does not depend on where they differ.
bool same_secret(std::string_view given, std::string_view stored) {
  return given.size() == stored.size() &&
         CRYPTO_memcmp(given.data(), stored.data(), given.size()) == 0;
}

// The parts of `value` between single blanks; two blanks in a row give an empty part.
std::vector<std::string_view> split_blanks(std::string_view value) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t blank = value.find(' ', start);
    if (blank == std::string_view::npos) {
      parts.push_back(value.substr(start));
      return parts;
    }
    parts.push_back(value.substr(start, blank - start));
    start = blank + 1;
  }
}

}  // namespace

http::Handler Router::Authenticator(http::Handler inner) const {
  return [inner = std::move(inner), store = App->store, metrics = App->metrics,
          cache = App->auth_cache](http::IncomingRequest& req,
                                   http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    auto deny = [&](AuthRefusal why, std::string_view message) {
      if (metrics) metrics->auth_refused(why);
      return forbid(w, message);
    };
    auto found = http::find_first(req.header(), bhttp::field::authorization);
    std::string_view value;
    if (found != req.header().end()) value = {found->value().data(), found->value().size()};
    if (value.empty()) {
      co_return co_await deny(AuthRefusal::missing_header, "Authorization header is missing");
    }
    auto parts = split_blanks(value);
    if (parts.size() != 2) {
      co_return co_await deny(AuthRefusal::malformed_header, "Authorization header is malformed");
    }
    if (parts[0] != "Bearer") {
      co_return co_await deny(AuthRefusal::malformed_header,
                              "Authorization token has a wrong type");
    }
    std::uint64_t generation = 0;
    AccessKeyCache::Clock::time_point asked{};
    if (cache) {
      asked = AccessKeyCache::Clock::now();
      const std::string* held = cache->held(asked);
      if (held && same_secret(parts[1], *held)) {
        if (metrics) metrics->auth_cache_hit();
        co_await inner(req, w);
        co_return;
      }
      if (metrics) metrics->auth_cache_miss();
      generation = cache->generation();
    }
    auto key = co_await with_context(req.context(), [store](auto cancel) {
      return store().hget(AccessKeyCache::kHash, AccessKeyCache::kField, cancel);
    });
    if (!key || !same_secret(parts[1], *key)) {
      // A missing key is no store failure: nobody's token can match it.
      const bool store_failed = !key && key.error() != platform::redis::errc::nil;
      // A client that went away cancelled the read: the store did not fail.
      if (cache && store_failed && key.error() != boost::asio::error::operation_aborted) {
        cache->store_failed();
      }
      co_return co_await deny(store_failed ? AuthRefusal::store_error : AuthRefusal::wrong_token,
                              "Authorization token has a wrong scope");
    }
    // Held only once a request proved to know it: a wrong token gains nothing from a fill.
    if (cache) cache->fill(generation, asked, *key);
    co_await inner(req, w);
  };
}

}  // namespace zenfa

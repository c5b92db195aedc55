// Bearer authentication against the access key kept in the store, read on every request
// so a new key takes effect at once; or, with the access key cache, read only for a token
// that is not the key held (access_key_cache.h).
#include <openssl/crypto.h>

#include <cstdint>
#include <optional>
#include <string_view>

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

// The token of an Authorization value "Bearer <token>", or why the value is refused. The
// value must be exactly two parts between single blanks: two blanks in a row give an empty
// part, and so a third.
struct Credentials {
  std::string_view token;
  std::optional<AuthRefusal> refused;
  std::string_view message;  // of the refusal
};

Credentials read_bearer(std::string_view value) {
  if (value.empty()) {
    return {{}, AuthRefusal::missing_header, "Authorization header is missing"};
  }
  const std::size_t blank = value.find(' ');
  if (blank == std::string_view::npos || value.find(' ', blank + 1) != std::string_view::npos) {
    return {{}, AuthRefusal::malformed_header, "Authorization header is malformed"};
  }
  if (value.substr(0, blank) != "Bearer") {
    return {{}, AuthRefusal::malformed_header, "Authorization token has a wrong type"};
  }
  return {value.substr(blank + 1), std::nullopt, {}};
}

std::string_view authorization(const http::IncomingRequest& req) {
  auto found = http::find_first(req.header(), bhttp::field::authorization);
  if (found == req.header().end()) return {};
  return {found->value().data(), found->value().size()};
}

// One route's authentication. The decision that needs no store runs as a plain call that
// hands back the inner handler's own awaitable, so an accepted request costs no coroutine
// here; only a token checked against the store gets one.
struct Authentication {
  http::Handler inner;
  StoreClient store;
  const GatewayMetrics* metrics;
  AccessKeyCache* cache;

  boost::asio::awaitable<void> deny(http::ResponseWriter& w, AuthRefusal why,
                                    std::string_view message) const {
    if (metrics) metrics->auth_refused(why);
    return forbid(w, message);
  }

  boost::asio::awaitable<void> serve(http::IncomingRequest& req, http::ResponseWriter& w) const {
    const Credentials given = read_bearer(authorization(req));
    if (given.refused) return deny(w, *given.refused, given.message);
    if (!cache) return check_in_store(req, w, given.token, 0, {});
    const AccessKeyCache::Clock::time_point asked = AccessKeyCache::Clock::now();
    const std::string* held = cache->held(asked);
    if (held && same_secret(given.token, *held)) {
      if (metrics) metrics->auth_cache_hit();
      return inner(req, w);
    }
    if (metrics) metrics->auth_cache_miss();
    return check_in_store(req, w, given.token, cache->generation(), asked);
  }

  // `token` views the request's header; `generation` and `asked` are the cache's, read
  // before the key is asked for.
  boost::asio::awaitable<void> check_in_store(http::IncomingRequest& req, http::ResponseWriter& w,
                                              std::string_view token, std::uint64_t generation,
                                              AccessKeyCache::Clock::time_point asked) const {
    auto key = co_await with_context(req.context(), [this](auto cancel) {
      return store().hget(AccessKeyCache::kHash, AccessKeyCache::kField, cancel);
    });
    if (!key || !same_secret(token, *key)) {
      // A missing key is no store failure: nobody's token can match it.
      const bool store_failed = !key && key.error() != platform::redis::errc::nil;
      // A client that went away cancelled the read: the store did not fail.
      if (cache && store_failed && key.error() != boost::asio::error::operation_aborted) {
        cache->store_failed();
      }
      co_return co_await deny(w, store_failed ? AuthRefusal::store_error : AuthRefusal::wrong_token,
                              "Authorization token has a wrong scope");
    }
    // Held only once a request proved to know it: a wrong token gains nothing from a fill.
    if (cache) cache->fill(generation, asked, *key);
    co_await inner(req, w);
  }
};

}  // namespace

http::Handler Router::Authenticator(http::Handler inner) const {
  auto auth = std::make_shared<const Authentication>(
      Authentication{std::move(inner), App->store, App->metrics, App->auth_cache});
  return
      [auth](http::IncomingRequest& req, http::ResponseWriter& w) { return auth->serve(req, w); };
}

}  // namespace zenfa

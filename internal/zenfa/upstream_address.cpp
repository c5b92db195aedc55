#include "internal/zenfa/upstream_address.h"

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

#include "internal/localdb/localdb.h"

namespace zenfa {
namespace {

platform::Error refused(std::string_view address, std::string_view why) {
  return platform::Error(make_error_code(boost::system::errc::invalid_argument),
                         fmt::format("upstream IP {} cannot be {}", address, why));
}

// True only for a "yes" from the store: a failed lookup must not refuse a payload. The
// lookup is bound to the request's context, so a client that goes away cancels it.
// (WithContext cannot carry a Result<bool>: an Error converts explicitly to bool.)
boost::asio::awaitable<bool> in_cluster_set(platform::http::Context& ctx, std::string_view key,
                                            std::string_view host) {
  if (ctx.canceled()) co_return false;
  auto executor = co_await boost::asio::this_coro::executor;
  auto lookup = localdb::DB().sismember(key, host);
  auto member = co_await boost::asio::co_spawn(
      executor, std::move(lookup),
      boost::asio::bind_cancellation_slot(ctx.slot(), boost::asio::use_awaitable));
  co_return member&&* member;
}

}  // namespace

std::string_view UpstreamHost(std::string_view address) {
  if (address.starts_with('[')) {
    std::size_t close = address.find(']');
    if (close != std::string_view::npos) return address.substr(1, close - 1);
    return address;
  }
  std::size_t colon = address.find(':');
  if (colon == std::string_view::npos) return address;
  if (address.find(':', colon + 1) != std::string_view::npos) return address;
  return address.substr(0, colon);
}

bool IsLoopbackHost(std::string_view host) {
  return (host.size() >= 4 && host.starts_with("127.")) || host == "::1";
}

boost::asio::awaitable<platform::Error> validateUpstreamAddresses(
    platform::http::Context& ctx, const std::optional<std::vector<std::string>>& addresses) {
  if (!addresses) co_return platform::Error();
  for (const std::string& address : *addresses) {
    std::string_view host = UpstreamHost(address);
    if (IsLoopbackHost(host)) co_return refused(address, "a loopback address");
    bool v4 = co_await in_cluster_set(ctx, kClusterIPv4Key, host);
    if (v4) co_return refused(address, "a quillstead address");
    bool v6 = co_await in_cluster_set(ctx, kClusterIPv6Key, host);
    if (v6) co_return refused(address, "a quillstead address");
  }
  co_return platform::Error();
}

}  // namespace zenfa

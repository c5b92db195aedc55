// The request log: one line per request after its reply, with the route's name, the
// client's address, the method, the target as received and the duration.
#include <chrono>

#include "internal/zenfa/router.h"
#include "platform/log/log.h"

namespace zenfa {

http::Handler Router::Logger(http::Handler inner, std::string name) const {
  return [inner = std::move(inner), name = std::move(name)](
             http::IncomingRequest& req, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    co_await inner(req, w);
    // A reply that was cut off gets no line; the proxy has logged why.
    if (w.aborted()) co_return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    platform::log::printf("[{}] {} {} {} {} ms", name, req.remote_address(), req.method(),
                          req.target(), ms);
  };
}

}  // namespace zenfa

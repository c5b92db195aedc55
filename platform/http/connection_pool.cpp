/*
 * Keeps idle upstream connections in one deque per key: put() adds at the back and take() removes
 * from the back, so the front holds the longest idle. Both calls first run sweep() when the
 * earliest recorded expiry has come. The idle counter moves with every entry added or removed.
 */
#include "platform/http/connection_pool.h"

#include <sys/socket.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <cerrno>

namespace platform::http {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// True when the peer has not closed the connection and sent nothing since the last reply:
// an idle HTTP/1.1 connection has nothing to say, so a byte (or an end) means it is done.
bool quiet(UpstreamStream& stream) {
  char byte;
  ssize_t n = ::recv(stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // recv gives 1 for a waiting byte and 0 for an orderly close; other errors than "would block"
  // also count as not reusable.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

ConnectionPool::ConnectionPool(asio::execution_context& context)
    : asio::execution_context::service(context) {}

ConnectionPool::~ConnectionPool() = default;

ConnectionPool& ConnectionPool::of(const asio::any_io_executor& executor) {
  // The first call for an io_context creates its pool; later calls find the same one.
  return asio::use_service<ConnectionPool>(asio::query(executor, asio::execution::context));
}

void ConnectionPool::shutdown() {
  // Before the io_context's own services go: the sockets still need them.
  idle_.clear();
  counters_.idle = 0;
}

std::unique_ptr<UpstreamStream> ConnectionPool::take(const std::string& key,
                                                     Clock::duration unchecked) {
  const auto now = Clock::now();
  // Must come before the lookup: a sweep can erase map entries and would leave `found` dangling.
  if (now >= next_expiry_) sweep(now);
  auto found = idle_.find(key);
  if (found == idle_.end()) return nullptr;
  auto& list = found->second;
  std::unique_ptr<UpstreamStream> stream;
  while (!list.empty() && !stream) {
    Idle entry = std::move(list.back());
    list.pop_back();
    --counters_.idle;
    // With `unchecked` at 1 s, a connection put back 300 ms ago skips the system call; at the
    // default of zero each one is asked. An entry that fails is destroyed at the end of this
    // iteration, and the next newest is tried.
    if (now - entry.put < unchecked || quiet(*entry.stream)) stream = std::move(entry.stream);
  }
  if (list.empty()) idle_.erase(found);
  if (stream) ++counters_.reused;
  return stream;
}

void ConnectionPool::put(const std::string& key, std::unique_ptr<UpstreamStream> stream,
                         const PoolOptions& options) {
  const auto now = Clock::now();
  if (now >= next_expiry_) sweep(now);
  // Returning here closes `stream` and keeps the code below from popping an empty deque.
  if (options.max_idle == 0) return;
  auto& list = idle_[key];
  if (list.size() >= options.max_idle) {
    list.pop_front();
    --counters_.idle;
  }
  auto expires =
      options.idle_timeout.count() > 0 ? now + options.idle_timeout : Clock::time_point::max();
  list.push_back(Idle{std::move(stream), now, expires});
  ++counters_.idle;
  next_expiry_ = std::min(next_expiry_, expires);
}

void ConnectionPool::sweep(Clock::time_point now) {
  // Rebuilt from the lists that remain. With expiries at 90 s and 100 s, a sweep at 95 s drops the
  // first and leaves 100 s here.
  next_expiry_ = Clock::time_point::max();
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    while (!list.empty() && list.front().expires <= now) {
      list.pop_front();
      --counters_.idle;
    }
    if (!list.empty()) next_expiry_ = std::min(next_expiry_, list.front().expires);
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

}  // namespace platform::http

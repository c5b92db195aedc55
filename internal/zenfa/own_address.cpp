#include "internal/zenfa/own_address.h"

#include <atomic>
#include <mutex>

#include "internal/common/env.h"

namespace zenfa {
namespace {

// Written once, before `replaced` is set, and read only after it is seen set: no lock on the
// way of a write-back.
std::string replacement;
std::atomic<bool> replaced{false};

}  // namespace

// A listen address without a host listens on every local address; the write-back carries
// the caller's bearer token, so it goes to the loopback address, which that listener always
// covers, rather than to whatever a name lookup of "localhost" yields.
std::string own_address() {
  if (replaced.load(std::memory_order_acquire)) return replacement;
  std::string listen = common::listen_address();
  if (listen.front() == ':') listen.insert(0, "127.0.0.1");
  return listen;
}

void use_own_address(std::string address) {
  static std::once_flag once;
  std::call_once(once, [&] {
    replacement = std::move(address);
    replaced.store(true, std::memory_order_release);
  });
}

}  // namespace zenfa

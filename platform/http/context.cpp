/*
 * Runs a request's cancellation and holds its path variables. on_cancel() stores a callback under
 * an id, and the Registration it returns removes that callback through unregister(), so a
 * Registration must not outlive its Context.
 */
#include "platform/http/context.h"

#include <boost/system/errc.hpp>

namespace platform::http {

Error context_canceled() {
  return Error(boost::system::errc::make_error_code(boost::system::errc::operation_canceled),
               "context canceled");
}

void Context::cancel(Error reason) {
  if (canceled_) return;
  // Set before the callbacks run, so that a callback calling cancel() returns at once and one
  // calling on_cancel() has its new callback run immediately.
  canceled_ = true;
  reason_ = std::move(reason);
  // A callback may unregister itself or others; run from a copy of the list.
  auto callbacks = callbacks_;
  for (auto& [id, callback] : callbacks) callback();
  signal_.emit(boost::asio::cancellation_type::terminal);
}

Context::Registration Context::on_cancel(std::function<void()> callback) {
  if (canceled_) {
    callback();
    // An empty registration: nothing was stored, so its destructor has nothing to remove.
    return {};
  }
  std::uint64_t id = ++next_id_;
  callbacks_.emplace_back(id, std::move(callback));
  return Registration(this, id);
}

void Context::unregister(std::uint64_t id) {
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
}

void Context::set_var(std::string name, std::string value) {
  for (auto& [k, v] : vars_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  vars_.emplace_back(std::move(name), std::move(value));
}

// The view points into the stored value, so a later set_var() can invalidate it.
std::string_view Context::var(std::string_view name) const {
  for (const auto& [k, v] : vars_) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace platform::http

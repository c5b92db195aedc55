// The context of one request: a cancellation signal that fires when the client goes away
// (or when whoever owns the context gives up), the router's path variables and a small map
// of typed values that hooks hand to each other.
#pragma once

#include <any>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace platform::http {

// "context canceled", the error of every operation stopped by a canceled context.
Error context_canceled();

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool canceled() const { return canceled_; }
  // Why the context ended (context_canceled() unless cancel() was given a reason).
  const Error& error() const { return reason_; }

  // Fires once: marks the context, runs the registered callbacks, emits slot().
  // Call it on the executor that serves the request.
  void cancel(Error reason = context_canceled());

  // For binding a single asio operation to the context (asio::bind_cancellation_slot);
  // check canceled() first, since a signal emitted before binding is not remembered.
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  // Runs `callback` when the context is canceled (at once when it already is) until the
  // returned registration is destroyed. Used to close sockets of a request's exchanges.
  class Registration;
  [[nodiscard]] Registration on_cancel(std::function<void()> callback);

  template <class T>
  void set_value(std::string_view key, T value) {
    for (auto& [k, v] : values_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    values_.emplace_back(std::string(key), std::any(std::move(value)));
  }
  // The value stored under key, or nullptr when there is none or it has another type.
  template <class T>
  const T* value(std::string_view key) const {
    for (const auto& [k, v] : values_) {
      if (k == key) return std::any_cast<T>(&v);
    }
    return nullptr;
  }

  void set_var(std::string name, std::string value);
  // The path variable of that name, or "" when the router set none.
  std::string_view var(std::string_view name) const;
  using Vars = boost::container::small_vector<std::pair<std::string, std::string>, 2>;
  const Vars& vars() const { return vars_; }

 private:
  void unregister(std::uint64_t id);

  bool canceled_ = false;
  Error reason_;
  boost::asio::cancellation_signal signal_;
  std::uint64_t next_id_ = 0;
  // A request registers one or two callbacks and sets a variable or two: kept in place.
  boost::container::small_vector<std::pair<std::uint64_t, std::function<void()>>, 2> callbacks_;
  std::vector<std::pair<std::string, std::any>> values_;
  Vars vars_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept
      : ctx_(std::exchange(other.ctx_, nullptr)), id_(other.id_) {}
  Registration& operator=(Registration&& other) noexcept {
    if (this != &other) {
      reset();
      ctx_ = std::exchange(other.ctx_, nullptr);
      id_ = other.id_;
    }
    return *this;
  }
  ~Registration() { reset(); }
  void reset() {
    if (ctx_) std::exchange(ctx_, nullptr)->unregister(id_);
  }

 private:
  friend class Context;
  Registration(Context* ctx, std::uint64_t id) : ctx_(ctx), id_(id) {}
  Context* ctx_ = nullptr;
  std::uint64_t id_ = 0;
};

}  // namespace platform::http

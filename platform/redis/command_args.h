// A command's arguments held by value in a small fixed array, so a command can be
// written inline as a temporary (Command{"SET", key, value}) in a coroutine: g++ 12
// cannot keep a braced list's array alive across a co_await.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <span>
#include <string_view>

namespace platform::redis {

class Command {
 public:
  static constexpr std::size_t kMaxArgs = 8;

  template <class... Args>
  requires(sizeof...(Args) >= 1 && sizeof...(Args) <= kMaxArgs &&
           (std::convertible_to<const Args&, std::string_view> && ...))
      Command(const Args&... args)  // NOLINT(google-explicit-constructor)
      : args_{std::string_view(args)...}, size_(sizeof...(Args)) {}

  std::span<const std::string_view> args() const { return {args_.data(), size_}; }

 private:
  std::array<std::string_view, kMaxArgs> args_;
  std::size_t size_;
};

}  // namespace platform::redis

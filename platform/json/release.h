// Freeing a large decoded value in steps. A destructor frees every string and node of a
// value at once: for a body of 10 MiB of small strings and map entries that is milliseconds
// in one go (BM_DestroyPayload against BM_ReleasePayload in bench/steps). Releasing takes the
// value over and frees it from the back of its lists and maps, kPartsPerStep parts a step,
// for a caller that lets other work run between two (platform/asio/turns.h).
#pragma once

#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/json/fields.h"

namespace platform::json {

// Elements, entries and members freed in a step: a few hundred microseconds of frees.
inline constexpr std::size_t kPartsPerStep = 8192;

namespace detail {

// Frees parts of v while budget lasts (each element or entry costs one); true once what is
// left of v is freed in constant time. Strings, numbers, raw values and any-values are freed
// whole, with the element or member that holds them.
template <class T>
bool release_some(T& v, std::size_t& budget);

template <class T>
bool release_back(std::vector<T>& v, std::size_t& budget) {
  while (!v.empty()) {
    if (budget == 0) return false;
    if (!release_some(v.back(), budget)) return false;
    v.pop_back();
    --budget;
  }
  std::vector<T>().swap(v);
  return true;
}

template <class T>
bool release_back(std::map<std::string, T>& v, std::size_t& budget) {
  while (!v.empty()) {
    if (budget == 0) return false;
    const auto last = std::prev(v.end());
    if (!release_some(last->second, budget)) return false;
    v.erase(last);
    --budget;
  }
  return true;
}

template <class T>
bool release_some(T& v, std::size_t& budget) {
  if constexpr (requires { release_back(v, budget); }) {
    return release_back(v, budget);
  } else if constexpr (requires {
                         v.reset();
                         *v;
                       }) {
    if (!v) return true;
    if (!release_some(*v, budget)) return false;
    v.reset();
    return true;
  } else if constexpr (Record<T>) {
    return std::apply(
        [&](const auto&... f) { return (release_some(v.*(f.member), budget) && ...); }, fields<T>);
  } else {
    return true;
  }
}

}  // namespace detail

template <class T>
class Releasing {
 public:
  explicit Releasing(T&& value) : value_(std::move(value)) {}
  // Frees the next parts; true once the rest goes with the Releasing.
  bool step() {
    std::size_t budget = kPartsPerStep;
    return detail::release_some(value_, budget);
  }

 private:
  T value_;
};

}  // namespace platform::json

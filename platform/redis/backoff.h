// The pause before a repeated attempt: exponential from the minimum, capped at the
// maximum, with jitter so that clients cut off together do not return together.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace platform::redis {

// `attempt` counts from 0 (the pause before the first repeat); `random` is any
// uniformly distributed number. The result lies in [min, max].
inline std::chrono::milliseconds retry_backoff(int attempt, std::chrono::milliseconds min,
                                               std::chrono::milliseconds max,
                                               std::uint64_t random) {
  using std::chrono::milliseconds;
  if (min.count() <= 0) return milliseconds(0);
  if (max < min) max = min;
  // Doubling stops at the cap (and before the shift could overflow).
  std::int64_t ceiling = min.count();
  for (int i = 0; i < attempt && ceiling < max.count(); ++i) ceiling *= 2;
  if (ceiling > max.count()) ceiling = max.count();
  // Uniform in [ceiling/2, ceiling], but never below min.
  std::int64_t low = std::max<std::int64_t>(min.count(), ceiling / 2);
  std::int64_t span = ceiling - low + 1;
  return milliseconds(low + static_cast<std::int64_t>(random % static_cast<std::uint64_t>(span)));
}

}  // namespace platform::redis

// The client's small pure helpers: retry pauses and address splitting.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/redis/backoff.h"
#include "platform/redis/config.h"

namespace platform::redis {
namespace {

using std::chrono::milliseconds;

TEST(RetryBackoff, GrowsFromMinimumToCapWithJitterInside) {
  struct Case {
    int attempt;
    milliseconds min, max, low, high;
  };
  const Case cases[] = {
      {0, milliseconds(100), milliseconds(5000), milliseconds(100), milliseconds(100)},
      {1, milliseconds(100), milliseconds(5000), milliseconds(100), milliseconds(200)},
      {3, milliseconds(100), milliseconds(5000), milliseconds(400), milliseconds(800)},
      {6, milliseconds(100), milliseconds(5000), milliseconds(2500), milliseconds(5000)},
      {1000, milliseconds(100), milliseconds(5000), milliseconds(2500), milliseconds(5000)},
      {2, milliseconds(100), milliseconds(50), milliseconds(100), milliseconds(100)},
      {2, milliseconds(0), milliseconds(50), milliseconds(0), milliseconds(0)},
  };
  const std::uint64_t randoms[] = {0, 1, 12345, 4000, std::numeric_limits<std::uint64_t>::max()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(retry_backoff(c.attempt, c.min, c.max, 0), c.low);
    for (std::uint64_t r : randoms) {
      milliseconds d = retry_backoff(c.attempt, c.min, c.max, r);
      EXPECT_GE(d, c.low);
      EXPECT_LE(d, c.high);
    }
  }
}

TEST(SplitAddress, HostAndPort) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"localhost:6379", "localhost", "6379"},
      {"10.0.0.1:7000", "10.0.0.1", "7000"},
      {"[::1]:6380", "::1", "6380"},
      {"redis.internal", "redis.internal", "6379"},
      {"[::1]", "::1", "6379"},
  };
  for (const Case& c : cases) {
    HostPort hp = split_address(c.address);
    EXPECT_EQ(hp.host, c.host) << c.address;
    EXPECT_EQ(hp.port, c.port) << c.address;
  }
}

}  // namespace
}  // namespace platform::redis

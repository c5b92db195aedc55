// The client's small pure helpers: retry pauses, address splitting and command encoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redis/backoff.h"
#include "platform/redis/command.h"
#include "platform/redis/config.h"

namespace platform::redis {
namespace {

using std::chrono::milliseconds;

TEST(RetryBackoff, GrowsFromMinimumToCapWithJitterInside) {
  struct Case {
    int attempt;
    milliseconds min, max, low, high;
  };
  // The upper bound is min doubled once per attempt and capped at max; the lower bound is half of
  // that, but not under min. Attempt 3 gives 100 * 8 = 800, so 400 to 800; attempt 6 gives 6400,
  // capped to 5000, so 2500 to 5000. Attempt 1000 would overflow if the doubling were not bounded.
  // With max below min, min wins.
  const Case cases[] = {
      {0, milliseconds(100), milliseconds(5000), milliseconds(100), milliseconds(100)},
      {1, milliseconds(100), milliseconds(5000), milliseconds(100), milliseconds(200)},
      {3, milliseconds(100), milliseconds(5000), milliseconds(400), milliseconds(800)},
      {6, milliseconds(100), milliseconds(5000), milliseconds(2500), milliseconds(5000)},
      {1000, milliseconds(100), milliseconds(5000), milliseconds(2500), milliseconds(5000)},
      {2, milliseconds(100), milliseconds(50), milliseconds(100), milliseconds(100)},
      {2, milliseconds(0), milliseconds(50), milliseconds(0), milliseconds(0)},
  };
  // The widest range in the table spans 2500 ms, so 12345, 4000 and the largest 64-bit value must
  // all be folded into it without wrapping to a negative pause.
  const std::uint64_t randoms[] = {0, 1, 12345, 4000, std::numeric_limits<std::uint64_t>::max()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempt);
    // A random value of 0 must give exactly the lower bound; the other values are only held to the
    // range, both ends included.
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
  // An address without a port gets 6379. Brackets are dropped from the host, and the colons inside
  // them must not be taken for the port separator.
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

// Lengths on either side of a change in their number of digits, empty arguments, and a
// buffer that already holds a command: each is written after what is there.
TEST(AppendCommand, ArraysOfBulkStrings) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::string nine(9, 'a'), ten(10, 'b'), ninety_nine(99, 'c'), hundred(100, 'd');
  // Lengths count bytes, so a CRLF inside an argument is written unescaped: "a\r\nb" is announced
  // as $4.
  const Case cases[] = {
      {{"PING"}, "*1\r\n$4\r\nPING\r\n"},
      {{"HGET", "settings", "api-key"}, "*3\r\n$4\r\nHGET\r\n$8\r\nsettings\r\n$7\r\napi-key\r\n"},
      {{"SET", "", ""}, "*3\r\n$3\r\nSET\r\n$0\r\n\r\n$0\r\n\r\n"},
      {{"GET", nine}, "*2\r\n$3\r\nGET\r\n$9\r\n" + nine + "\r\n"},
      {{"GET", ten}, "*2\r\n$3\r\nGET\r\n$10\r\n" + ten + "\r\n"},
      {{"GET", ninety_nine}, "*2\r\n$3\r\nGET\r\n$99\r\n" + ninety_nine + "\r\n"},
      {{"GET", hundred}, "*2\r\n$3\r\nGET\r\n$100\r\n" + hundred + "\r\n"},
      {{"a\r\nb"}, "*1\r\n$4\r\na\r\nb\r\n"},
  };
  std::string all = "+kept\r\n";
  std::string expected_all = all;
  for (const Case& c : cases) {
    // The views borrow from the strings in `cases`, which outlive both calls.
    std::vector<std::string_view> views(c.args.begin(), c.args.end());
    std::string one;
    append_command(one, views);
    EXPECT_EQ(one, c.expected);
    append_command(all, views);
    expected_all += c.expected;
  }
  EXPECT_EQ(all, expected_all);

  // Ten arguments give the array header itself a two-digit count.
  std::vector<std::string_view> many(10, "x");
  std::string out;
  append_command(out, many);
  EXPECT_TRUE(out.starts_with("*10\r\n$1\r\nx\r\n")) << out;
  // "*10\r\n" takes 5 bytes and each "$1\r\nx\r\n" takes 7, 75 in total.
  EXPECT_EQ(out.size(), 5 + 10 * 7);
}

}  // namespace
}  // namespace platform::redis

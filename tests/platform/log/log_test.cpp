#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Captures what the log writes while the object lives (in a file: a pipe would fill up).
class CapturedLog {
 public:
  CapturedLog() {
    char tmpl[] = "/tmp/zenfa-log-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    EXPECT_GE(fd_, 0);
    ::unlink(tmpl);
    platform::log::set_fd_for_testing(fd_);
  }
  ~CapturedLog() {
    platform::log::set_fd_for_testing(STDERR_FILENO);
    ::close(fd_);
  }
  std::string take() {
    platform::log::set_fd_for_testing(STDERR_FILENO);
    return peek();
  }
  // What the log has written so far.
  std::string peek() {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t offset = 0;
    while ((n = ::pread(fd_, buf, sizeof buf, offset)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      offset += n;
    }
    return out;
  }

 private:
  int fd_ = -1;
};

TEST(Log, LineHasLocalTimePrefixAndOneLineFeed) {
  CapturedLog log;
  platform::log::write("Vantorix Zenfa Server is running at :8080\u2026");
  std::string out = log.take();
  std::regex line(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Vantorix Zenfa Server is running at :8080\xe2\x80\xa6\n$)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(Log, ControlCharactersCannotStartAnotherLine) {
  struct Case {
    std::string message;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"ends with a line feed\n", "ends with a line feed"},
      {"forged\n2026/01/01 00:00:00 [GetVersion] ok",
       "forged\\n2026/01/01 00:00:00 [GetVersion] ok"},
      {"cr\rtab\tesc\x1b[31m", "cr\\rtab\\tesc\\x1b[31m"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"\x01\x02 leading, inner\x7f\x7fruns", "\\x01\\x02 leading, inner\\x7f\\x7fruns"},
      {"two line feeds\n\n", "two line feeds\\n"},
      {"utf-8 stays: \xc3\xa9 \xe2\x80\xa6", "utf-8 stays: \xc3\xa9 \xe2\x80\xa6"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::log::escape(c.message), c.written) << c.message;
    CapturedLog log;
    platform::log::write(c.message);
    std::string out = log.take();
    ASSERT_GE(out.size(), 21u);
    EXPECT_EQ(out.substr(20), c.written + "\n");
  }
}

TEST(Log, ConcurrentWritersNeverInterleaveWithinALine) {
  CapturedLog log;
  constexpr int threads = 4, lines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t] {
      std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < lines; ++i) platform::log::write(body);
    });
  }
  for (auto& w : writers) w.join();
  std::string out = log.take();
  size_t count = 0, pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string body = out.substr(pos + 20, end - pos - 20);
    ASSERT_EQ(body.size(), 300u);
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
    ++count;
    pos = end + 1;
  }
  EXPECT_EQ(count, static_cast<size_t>(threads * lines));
}

// A batching thread writes the first line of a turn at once and holds the rest until its
// flush, in order; a batch that reaches 64 KiB goes out without waiting, and ending
// batching flushes.
TEST(Log, BatchedLinesWaitForTheFlushAndKeepTheirOrder) {
  CapturedLog log;
  std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  auto lines = [&] { return std::regex_replace(log.peek(), prefix, ""); };
  const std::string big(70 * 1024, 'x');
  std::thread worker([&] {
    int scheduled = 0;
    platform::log::batch_lines_on_this_thread([&] { ++scheduled; });
    platform::log::write("one");
    EXPECT_EQ(lines(), "one\n");
    platform::log::write("two\nthree");
    platform::log::write("four");
    EXPECT_EQ(lines(), "one\n");
    EXPECT_EQ(scheduled, 1);  // once per turn
    platform::log::flush();
    EXPECT_EQ(lines(), "one\ntwo\\nthree\nfour\n");
    platform::log::write("five");  // a new turn
    EXPECT_EQ(scheduled, 2);
    platform::log::write(big);  // over 64 KiB: written at once
    EXPECT_EQ(lines(), "one\ntwo\\nthree\nfour\nfive\n" + big + "\n");
    platform::log::write("tail");
    platform::log::batch_lines_on_this_thread(nullptr);
    EXPECT_EQ(lines(), "one\ntwo\\nthree\nfour\nfive\n" + big + "\ntail\n");
  });
  worker.join();
}

}  // namespace

#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <variant>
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
      // Line ends to readers that split at NEL or at the Unicode separators.
      {"forged\xc2\x85"
       "2026/01/01 00:00:00 [GetVersion] ok",
       "forged\\u00852026/01/01 00:00:00 [GetVersion] ok"},
      {"line\xe2\x80\xa8separator, paragraph\xe2\x80\xa9separator",
       "line\\u2028separator, paragraph\\u2029separator"},
      {"C1 controls: \xc2\x80 \xc2\x9b[31m \xc2\x9f\xc2\x85",
       "C1 controls: \\u0080 \\u009b[31m \\u009f\\u0085"},
      // Their neighbours, and the same lead bytes in other sequences or cut short, stay.
      {"\xc2\xa0 \xc2\xbf \xe2\x80\xa7 \xe2\x80\xaa \xe2\x81\xa8 \xe2\x82\xac",
       "\xc2\xa0 \xc2\xbf \xe2\x80\xa7 \xe2\x80\xaa \xe2\x81\xa8 \xe2\x82\xac"},
      {"cut: \xc2 \xe2\x80 \xe2", "cut: \xc2 \xe2\x80 \xe2"},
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

// Plain runs are scanned a word at a time: each escaped byte, and each byte next to one in
// value, is found or passed over at every position of a word.
TEST(Log, EscapesAreFoundAtEveryPositionOfALongLine) {
  struct Case {
    std::string inserted;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"\n", "\\n"},
      {std::string(1, '\0'), "\\x00"},
      {"\x1f", "\\x1f"},
      {"\x7f", "\\x7f"},
      {"\xc2\x85", "\\u0085"},
      {"\xe2\x80\xa8", "\\u2028"},
      {" ", " "},
      {"\x7e", "\x7e"},
      {"\x80", "\x80"},
      {"\xc1\x85", "\xc1\x85"},
      {"\xc3\x85", "\xc3\x85"},
      {"\xe1\x80\xa8", "\xe1\x80\xa8"},
      {"\xe3\x80\xa8", "\xe3\x80\xa8"},
  };
  const std::string plain = "abcdefghijklmnopqrstuvwxyz";
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string message = plain.substr(0, at) + c.inserted + plain.substr(at);
      EXPECT_EQ(platform::log::escape(message), plain.substr(0, at) + c.written + plain.substr(at))
          << "at " << at << ": " << message;
    }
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

// Switches the log to a format while the object lives.
class FormatScope {
 public:
  explicit FormatScope(platform::log::Format format) : saved_(platform::log::format()) {
    platform::log::set_format(format);
  }
  ~FormatScope() { platform::log::set_format(saved_); }

 private:
  platform::log::Format saved_;
};

// The one line that `write` leaves in the log.
template <class Write>
std::string one_line(platform::log::Format format, Write write) {
  FormatScope scope(format);
  CapturedLog log;
  write();
  std::string out = log.take();
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  return out;
}

using Value = std::variant<std::string, std::int64_t>;

// The same message and fields in both formats: the text line is exactly today's (the fields
// ignored), and the JSON line parses back to "time", "msg" and the fields, in that order,
// with the text they were given (where it is valid UTF-8) and their numbers as numbers.
TEST(Log, JsonLinesParseBackToTheMessageAndFields) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string name;
    std::string message;
    std::vector<std::pair<std::string, Value>> fields;
    std::string text;  // the text line without its time prefix and line feed
    std::string msg;   // "msg" as read back
    std::vector<std::pair<std::string, Value>> read_back;
  };
  const std::vector<Case> cases = {
      {"plain",
       "Vantorix Zenfa Server is running at :8080\u2026",
       {},
       "Vantorix Zenfa Server is running at :8080\u2026",
       "Vantorix Zenfa Server is running at :8080\u2026",
       {}},
      {"line feed ending the message", "done\n", {}, "done", "done", {}},
      {"control characters",
       std::string("a\nb\rc\td\x1b[31m\0e\x7f\x01", 16),
       {},
       "a\\nb\\rc\\td\\x1b[31m\\x00e\\x7f\\x01",
       std::string("a\nb\rc\td\x1b[31m\0e\x7f\x01", 16),
       {}},
      {"line ends beyond ASCII",
       "a\xc2\x85"
       "b\xe2\x80\xa8"
       "c\xe2\x80\xa9"
       "d\xc2\x9b",
       {},
       "a\\u0085b\\u2028c\\u2029d\\u009b",
       "a\xc2\x85"
       "b\xe2\x80\xa8"
       "c\xe2\x80\xa9"
       "d\xc2\x9b",
       {}},
      {"quotes and backslashes",
       R"(say "hi" \ {"msg":"x"})",
       {},
       R"(say "hi" \ {"msg":"x"})",
       R"(say "hi" \ {"msg":"x"})",
       {}},
      {"valid UTF-8 kept",
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf",
       {},
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf",
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf",
       {}},
      {"invalid UTF-8 as U+FFFD, one per byte",
       "lone \x80, cut \xe2\x82, overlong \xc0\xaf, surrogate \xed\xa0\x80, past \xf4\x90\x80\x80,"
       " \xff, end \xf0\x9f",
       {},
       "lone \x80, cut \xe2\x82, overlong \xc0\xaf, surrogate \xed\xa0\x80, past \xf4\x90\x80\x80,"
       " \xff, end \xf0\x9f",
       "lone " + fffd + ", cut " + fffd + fffd + ", overlong " + fffd + fffd + ", surrogate " +
           fffd + fffd + fffd + ", past " + fffd + fffd + fffd + fffd + ", " + fffd + ", end " +
           fffd + fffd,
       {}},
      {"request fields",
       "[GetVersion] 127.0.0.1:5000 GET /v1/version 3 ms",
       {{"route", "GetVersion"},
        {"remote", "127.0.0.1:5000"},
        {"method", "GET"},
        {"target", "/v1/version?q=\"a\"\n\xff"},
        {"status", std::int64_t{200}},
        {"bytes", std::int64_t{1} << 40},
        {"duration_ms", std::int64_t{0}},
        {"offset", std::int64_t{-7}}},
       "[GetVersion] 127.0.0.1:5000 GET /v1/version 3 ms",
       "[GetVersion] 127.0.0.1:5000 GET /v1/version 3 ms",
       {{"route", "GetVersion"},
        {"remote", "127.0.0.1:5000"},
        {"method", "GET"},
        {"target", "/v1/version?q=\"a\"\n" + fffd},
        {"status", std::int64_t{200}},
        {"bytes", std::int64_t{1} << 40},
        {"duration_ms", std::int64_t{0}},
        {"offset", std::int64_t{-7}}}},
      {"empty message, empty field", "", {{"", ""}}, "", "", {{"", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<platform::log::Field> fields;
    for (const auto& [name, value] : c.fields) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        fields.emplace_back(name, *text);
      } else {
        fields.emplace_back(name, std::get<std::int64_t>(value));
      }
    }
    auto write = [&] { platform::log::write_fields(c.message, fields); };

    std::string text = one_line(platform::log::Format::text, write);
    ASSERT_GE(text.size(), 21u);
    EXPECT_TRUE(
        std::regex_match(text.substr(0, 20), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
        << text;
    EXPECT_EQ(text.substr(20), c.text + "\n");
    if (c.fields.empty()) {
      // The same line but for its time, which may have passed to the next second.
      std::string plain =
          one_line(platform::log::Format::text, [&] { platform::log::write(c.message); });
      ASSERT_GE(plain.size(), 20u);
      EXPECT_EQ(plain.substr(20), c.text + "\n");
    }

    std::string json = one_line(platform::log::Format::json, write);
    for (unsigned char byte : json.substr(0, json.size() - 1)) {
      ASSERT_GE(byte, 0x20) << json;  // no raw control character splits or corrupts a line
    }
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(json, ec);  // rejects invalid UTF-8
    ASSERT_FALSE(ec) << ec.message() << ": " << json;
    ASSERT_TRUE(parsed.is_object()) << json;
    const auto& object = parsed.as_object();
    ASSERT_EQ(object.size(), 2 + c.read_back.size()) << json;
    auto member = object.begin();
    EXPECT_EQ(member->key(), "time");
    ASSERT_TRUE(member->value().is_string()) << json;
    ++member;
    EXPECT_EQ(member->key(), "msg");
    ASSERT_TRUE(member->value().is_string()) << json;
    EXPECT_EQ(std::string(member->value().as_string()), c.msg) << json;
    for (const auto& [name, value] : c.read_back) {
      ++member;
      EXPECT_EQ(std::string(member->key()), name) << json;
      if (const auto* text = std::get_if<std::string>(&value)) {
        ASSERT_TRUE(member->value().is_string()) << json;
        EXPECT_EQ(std::string(member->value().as_string()), *text) << json;
      } else {
        ASSERT_TRUE(member->value().is_int64()) << json;
        EXPECT_EQ(member->value().as_int64(), std::get<std::int64_t>(value)) << json;
      }
    }
  }
}

// Seconds since the epoch of an RFC 3339 time with microseconds and a numeric offset.
std::optional<std::time_t> rfc3339_seconds(const std::string& text) {
  std::smatch m;
  static const std::regex form(
      R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.\d{6}([+-])(\d{2}):(\d{2}))");
  if (!std::regex_match(text, m, form)) return std::nullopt;
  std::tm utc{};
  utc.tm_year = std::stoi(m[1]) - 1900;
  utc.tm_mon = std::stoi(m[2]) - 1;
  utc.tm_mday = std::stoi(m[3]);
  utc.tm_hour = std::stoi(m[4]);
  utc.tm_min = std::stoi(m[5]);
  utc.tm_sec = std::stoi(m[6]);
  const long offset = (m[7] == "-" ? -1 : 1) * (std::stol(m[8]) * 3600 + std::stol(m[9]) * 60);
  return timegm(&utc) - offset;
}

// "time" is the moment of writing in local time with the local offset, whatever the zone;
// each zone runs on a thread of its own so no cached second of another zone answers.
TEST(Log, JsonTimeIsLocalTimeWithItsOffset) {
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  struct Case {
    const char* tz;
    const char* offset;
  };
  const std::vector<Case> cases = {
      {"UTC0", "+00:00"},
      {"IST-05:30", "+05:30"},
      {"NST+03:30", "-03:30"},
      {"XYZ-14", "+14:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    std::string line;
    // The clock the JSON time is read from: time(2) is the coarse clock, which may still
    // name the second before.
    auto now = [] {
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      return ts.tv_sec;
    };
    std::time_t before = 0, after = 0;
    std::thread([&] {
      before = now();
      line = one_line(platform::log::Format::json, [] { platform::log::write("tick"); });
      after = now();
    }).join();
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    std::string time(parsed.at("time").as_string());
    EXPECT_EQ(time.substr(time.size() - 6), c.offset) << time;
    auto seconds = rfc3339_seconds(time);
    ASSERT_TRUE(seconds.has_value()) << time;
    EXPECT_GE(*seconds, before) << time;
    EXPECT_LE(*seconds, after) << time;
  }
  if (saved) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The local time of a line is cached per thread for its second: each line must still name
// its own second, across a boundary, and after the clock steps back, in both formats.
TEST(Log, EachLineNamesItsOwnSecond) {
  static timespec fake_now{};
  platform::log::set_clock_for_testing([] { return fake_now; });
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  ::setenv("TZ", "IST-05:30", 1);
  ::tzset();
  struct Step {
    timespec now;
    const char* text;  // the text line's prefix
    const char* json;  // the JSON line's time
  };
  const Step steps[] = {
      {{1899999999, 999999999}, "2030/03/17 23:16:39 ", "2030-03-17T23:16:39.999999+05:30"},
      {{1900000000, 0}, "2030/03/17 23:16:40 ", "2030-03-17T23:16:40.000000+05:30"},
      {{1900000000, 1000}, "2030/03/17 23:16:40 ", "2030-03-17T23:16:40.000001+05:30"},
      {{1900000000, 500000}, "2030/03/17 23:16:40 ", "2030-03-17T23:16:40.000500+05:30"},
      // A clock stepped back, and one that jumped a day and a year on.
      {{1899999999, 500000000}, "2030/03/17 23:16:39 ", "2030-03-17T23:16:39.500000+05:30"},
      {{1924972200, 120000}, "2031/01/01 00:00:00 ", "2031-01-01T00:00:00.000120+05:30"},
  };
  std::vector<std::string> text, json;
  // A fresh thread: no second cached by an earlier test in another zone.
  std::thread([&] {
    for (const Step& step : steps) {
      fake_now = step.now;
      text.push_back(one_line(platform::log::Format::text, [] { platform::log::write("m"); }));
      json.push_back(one_line(platform::log::Format::json, [] { platform::log::write("m"); }));
    }
  }).join();
  platform::log::set_clock_for_testing(nullptr);
  if (saved) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_EQ(text.size(), std::size(steps));
  for (std::size_t i = 0; i < text.size(); ++i) {
    EXPECT_EQ(text[i], std::string(steps[i].text) + "m\n");
    EXPECT_EQ(json[i], "{\"time\":\"" + std::string(steps[i].json) + "\",\"msg\":\"m\"}\n");
  }
}

// JSON lines batch as text lines do: each write is one whole line, held until the flush.
TEST(Log, JsonLinesBatchAsTextLinesDo) {
  FormatScope scope(platform::log::Format::json);
  CapturedLog log;
  std::thread worker([&] {
    platform::log::batch_lines_on_this_thread([] {});
    platform::log::write("one");
    const platform::log::Field fields[] = {{"n", 2}};
    platform::log::write_fields("two", fields);
    const std::string held = log.peek();
    EXPECT_EQ(std::count(held.begin(), held.end(), '\n'), 1) << held;
    platform::log::batch_lines_on_this_thread(nullptr);
  });
  worker.join();
  std::string out = log.take();
  std::vector<std::string> msgs;
  for (size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1) {
    boost::json::value line = boost::json::parse(out.substr(pos, end - pos));
    msgs.emplace_back(line.at("msg").as_string());
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"one", "two"})) << out;
}

}  // namespace

// The scanning lookups on header fields must find what Beast's own case-insensitive
// lookups find: same fields, same order, same erasures. Also the reply's status line.
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "platform/http/fields.h"
#include "platform/http/hop_headers.h"
#include "platform/http/status_line.h"

namespace {
namespace http = platform::http;
using boost::beast::http::field;

http::Fields sample() {
  http::Fields f;
  f.insert("Content-Length", "3");
  f.insert("x-forwarded-for", "10.0.0.1");
  f.insert("connection", "keep-alive, X-Custom");
  f.insert("X-Custom", "a");
  f.insert("CONTENT-LENGTH", " 3 ");
  f.insert("X-Forwarded-For", "10.0.0.2");
  f.insert("Connection", "Close");
  f.insert("Date", "today");
  return f;
}

std::vector<std::string> lines(const http::Fields& f) {
  std::vector<std::string> out;
  for (const auto& x : f)
    out.push_back(std::string(x.name_string()) + ": " + std::string(x.value()));
  return out;
}

TEST(Fields, ScansAgreeWithTheMultimap) {
  const http::Fields f = sample();
  for (field name : {field::content_length, field::connection, field::date, field::host,
                     field::trailer, field::transfer_encoding}) {
    SCOPED_TRACE(std::string(boost::beast::http::to_string(name)));
    EXPECT_EQ(http::count_of(f, name), f.count(name));
    auto mine = http::find_first(f, name);
    auto theirs = f.find(name);
    ASSERT_EQ(mine == f.end(), theirs == f.end());
    if (mine != f.end()) {
      EXPECT_EQ(mine->value(), theirs->value());
    }

    http::Fields a = sample(), b = sample();
    http::erase_all(a, name);
    b.erase(name);
    EXPECT_EQ(lines(a), lines(b));
  }
  EXPECT_EQ(http::joined_values(f, "X-FORWARDED-FOR"), "10.0.0.1, 10.0.0.2");
  EXPECT_EQ(http::joined_values(f, "X-Forwarded"), "");
  EXPECT_TRUE(http::has_token(f, "CONNECTION", "close"));
  EXPECT_TRUE(http::has_token(f, "Connection", "x-custom"));
  EXPECT_FALSE(http::has_token(f, "Connection", "upgrade"));

  // The named X-Custom goes with the hop-by-hop fields; the rest keep their order (Beast
  // keeps repeated names together and trims values). The same with a Connection field
  // naming twenty absent fields besides, which makes the list long.
  for (int padding : {0, 20}) {
    SCOPED_TRACE(padding);
    http::Fields hop = sample();
    std::string absent = ", ,";
    for (int i = 0; i < padding; ++i) absent += "Absent-" + std::to_string(i) + ",";
    if (padding > 0) hop.insert("Connection", absent);
    http::remove_hop_by_hop(hop);
    EXPECT_EQ(lines(hop), (std::vector<std::string>{"Content-Length: 3", "CONTENT-LENGTH: 3",
                                                    "x-forwarded-for: 10.0.0.1",
                                                    "X-Forwarded-For: 10.0.0.2", "Date: today"}));
  }
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// i in base 36, in lower or upper case: short distinct names.
std::string base36(int i, bool upper) {
  const char* digits =
      upper ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" : "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), digits[i % 36]);
    i /= 36;
  } while (i > 0);
  return out;
}

// A request of about 1 MB: six Connection fields naming 54,000 fields between them, and
// 54,000 small fields, every other one of them named (in another case). Comparing every
// field with every named one took seconds of CPU; the ceiling leaves ample room for a
// slow or instrumented build and none for that.
TEST(HopByHop, ManyNamedFieldsCostLittle) {
  constexpr int kNames = 54'000;
  constexpr int kConnectionFields = 6;
  http::Fields f;
  for (int c = 0; c < kConnectionFields; ++c) {
    std::string value = " ,";  // empty elements name nothing
    for (int i = c; i < kNames; i += kConnectionFields) value += "h" + base36(i, false) + ",";
    f.insert("Connection", value);
  }
  std::vector<std::string> kept;
  for (int i = 0; i < kNames; ++i) {
    std::string name = i % 2 == 0 ? "H" + base36(i, true) : "k" + base36(i, false);
    f.insert(name, "v");
    if (i % 2 != 0) kept.push_back(name + ": v");
  }
  f.insert("Keep-Alive", "timeout=5");
  f.insert("Date", "today");
  kept.push_back("Date: today");

  const double before = thread_cpu_seconds();
  http::remove_hop_by_hop(f);
  const double spent = thread_cpu_seconds() - before;
  EXPECT_LT(spent, 1.0);
  // Beast keeps fields of one name together; every name here is distinct, so the order is
  // the order of insertion.
  EXPECT_EQ(lines(f), kept);
}

TEST(StatusLine, KnownReasonsAndGoTextForUnknownCodes) {
  const std::pair<unsigned, const char*> cases[] = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {404, "HTTP/1.1 404 Not Found\r\n"},
      {101, "HTTP/1.1 101 Switching Protocols\r\n"},
      {299, "HTTP/1.1 299 status code 299\r\n"},
      {342, "HTTP/1.1 342 status code 342\r\n"},
  };
  for (const auto& [status, line] : cases) {
    std::string out = "before ";
    http::append_status_line(out, status);
    EXPECT_EQ(out, std::string("before ") + line);
  }
}

}  // namespace

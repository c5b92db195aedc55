// The scanning lookups on header fields must find what Beast's own case-insensitive
// lookups find: same fields, same order, same erasures. Also the reply's status line.
#include <gtest/gtest.h>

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
  // keeps repeated names together and trims values).
  http::Fields hop = sample();
  http::remove_hop_by_hop(hop);
  EXPECT_EQ(lines(hop), (std::vector<std::string>{"Content-Length: 3", "CONTENT-LENGTH: 3",
                                                  "x-forwarded-for: 10.0.0.1",
                                                  "X-Forwarded-For: 10.0.0.2", "Date: today"}));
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

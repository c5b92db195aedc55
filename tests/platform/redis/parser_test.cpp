// The RESP parser against tables of replies: every type, every split point, and the
// malformed or over-limit inputs a broken or hostile server could send.
#include "platform/redis/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/redis/errc.h"

namespace platform::redis {
namespace {

// A compact text form of a reply, so that expectations read as one string.
std::string show(const Reply& r) {
  switch (r.type) {
    case Reply::Type::simple:
      return "+" + r.str;
    case Reply::Type::error:
      return "-" + r.str;
    case Reply::Type::integer:
      return ":" + std::to_string(r.integer);
    case Reply::Type::bulk:
      return "$" + r.str;
    case Reply::Type::nil:
      return "nil";
    case Reply::Type::array: {
      std::string out = "[";
      for (const Reply& e : r.elements) out += (out.size() > 1 ? "," : "") + show(e);
      return out + "]";
    }
  }
  return "?";
}

// Feeds `pieces` one after another; returns the reply text, or "error" on a protocol
// error, or "incomplete".
std::string parse(const std::vector<std::string_view>& pieces, ParserLimits limits = {}) {
  Parser p(limits);
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      boost::system::error_code ec;
      std::size_t used = p.feed(piece, ec);
      if (ec) return ec == errc::protocol_error ? "error" : ec.message();
      if (p.done()) {
        EXPECT_EQ(used, piece.size()) << "bytes left after the reply";
        return show(p.take());
      }
      EXPECT_EQ(used, piece.size()) << "stopped without a reply";
      piece.remove_prefix(used);
    }
  }
  return "incomplete";
}

struct Case {
  std::string bytes;
  std::string want;
};

const std::vector<Case> kWellFormed = {
    {"+OK\r\n", "+OK"},
    {"+\r\n", "+"},
    {"-ERR unknown command 'FOO'\r\n", "-ERR unknown command 'FOO'"},
    {":0\r\n", ":0"},
    {":-42\r\n", ":-42"},
    {":9223372036854775807\r\n", ":9223372036854775807"},
    {"$5\r\nhello\r\n", "$hello"},
    {"$0\r\n\r\n", "$"},
    {std::string("$6\r\na\r\n\0b\n\r\n", 12), std::string("$a\r\n\0b\n", 7)},
    {"$-1\r\n", "nil"},
    {"*-1\r\n", "nil"},
    {"*0\r\n", "[]"},
    {"*3\r\n$1\r\na\r\n$-1\r\n:7\r\n", "[$a,nil,:7]"},
    {"*2\r\n*2\r\n+x\r\n*0\r\n-E\r\n", "[[+x,[]],-E]"},
    {"*1\r\n*1\r\n*1\r\n$2\r\nzz\r\n", "[[[$zz]]]"},
};

TEST(RespParser, ParsesEveryTypeWhateverTheSplit) {
  for (const Case& c : kWellFormed) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(parse({c.bytes}), c.want);
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      std::string_view all = c.bytes;
      EXPECT_EQ(parse({all.substr(0, cut), all.substr(cut)}), c.want) << "cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) bytes.push_back({c.bytes.data() + i, 1});
    EXPECT_EQ(parse(bytes), c.want) << "byte by byte";
  }
}

TEST(RespParser, StopsAtTheEndOfEachReply) {
  std::string two = "$2\r\nab\r\n:5\r\n";
  Parser p;
  boost::system::error_code ec;
  std::size_t used = p.feed(two, ec);
  ASSERT_TRUE(p.done());
  EXPECT_EQ(used, 8u);
  EXPECT_EQ(show(p.take()), "$ab");
  EXPECT_EQ(p.feed(std::string_view(two).substr(used), ec), 4u);
  EXPECT_EQ(show(p.take()), ":5");
}

TEST(RespParser, RejectsMalformedAndOverLimitInput) {
  ParserLimits small;
  small.max_bulk = 8;
  small.max_line = 16;
  small.max_array = 4;
  small.max_depth = 2;
  const std::vector<std::string> bad = {
      "?x\r\n",                             // unknown type byte
      "_\r\n",                              // RESP3 null: not spoken here
      "\r\n",                               // empty line
      "+OK\n",                              // LF without CR
      ":\r\n",                              // integer without digits
      ":12x\r\n",                           // trailing garbage
      ":+5\r\n",                            // sign Redis never sends
      ":99999999999999999999\r\n",          // int64 overflow
      "$abc\r\n",                           // length not a number
      "$-2\r\n",                            // negative length other than nil
      "*-7\r\n",                            //
      "$2\r\nabXY",                         // bulk not followed by CRLF
      "$9\r\n123456789\r\n",                // bulk over limit
      "*5\r\n",                             // array over limit
      "*1\r\n*1\r\n*1\r\n:1\r\n",           // nesting over limit
      "+" + std::string(17, 'a') + "\r\n",  // line over limit
      "+" + std::string(40, 'a'),           // line over limit, no end in sight
  };
  for (const std::string& b : bad) {
    SCOPED_TRACE(b);
    EXPECT_EQ(parse({b}, small), "error");
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < b.size(); ++i) bytes.push_back({b.data() + i, 1});
    EXPECT_EQ(parse(bytes, small), "error") << "byte by byte";
  }
}

TEST(RespParser, DefaultLimitsAllowRedisMaximumBulkOnly) {
  EXPECT_EQ(parse({"$536870913\r\n"}), "error");
  EXPECT_EQ(parse({"$536870912\r\n"}), "incomplete");  // announced, not yet reserved
}

}  // namespace
}  // namespace platform::redis

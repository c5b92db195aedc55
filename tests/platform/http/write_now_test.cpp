#include "platform/http/write_now.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/container/static_vector.hpp>
#include <string>
#include <vector>

namespace platform::http {
namespace {
namespace asio = boost::asio;
using Buffers = boost::container::static_vector<asio::const_buffer, 5>;

std::string text_of(const Buffers& buffers) {
  std::string text;
  for (const auto& b : buffers) text.append(static_cast<const char*>(b.data()), b.size());
  return text;
}

TEST(ConsumeFront, LeavesWhatRemains) {
  const std::string a = "head", b = "", c = "body", d = "tail";
  struct Case {
    std::size_t n;
    std::string left;
    std::size_t buffers_left;
  };
  // An empty buffer stays behind one that is not wholly consumed (0, 2) and goes with one
  // that is (4).
  const Case cases[] = {
      {0, "headbodytail", 4}, {2, "adbodytail", 4}, {4, "bodytail", 2}, {5, "odytail", 2},
      {8, "tail", 1},         {11, "l", 1},         {12, "", 0},
  };
  for (const auto& test : cases) {
    Buffers buffers{asio::buffer(a), asio::buffer(b), asio::buffer(c), asio::buffer(d)};
    consume_front(buffers, test.n);
    EXPECT_EQ(text_of(buffers), test.left) << test.n;
    EXPECT_EQ(buffers.size(), test.buffers_left) << test.n;
  }
}

// A peer that reads nothing: the socket takes what fits in its buffers, and what is left
// in the list is exactly the rest, to be written once the peer reads.
TEST(WriteNow, FullSocketLeavesTheRestInOrder) {
  asio::io_context io;
  asio::local::stream_protocol::socket ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  int small = 4096;
  ::setsockopt(ours.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string head = "HTTP/1.1 200 OK\r\n\r\n", body(1 << 20, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  Buffers buffers{asio::buffer(head), asio::buffer(body)};
  error_code ec;

  // Blocking mode: nothing is sent here, nothing held up.
  EXPECT_EQ(write_now(ours, buffers, ec), 0u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(buffers.size(), 2u);

  ours.non_blocking(true);
  std::size_t sent = write_now(ours, buffers, ec);
  EXPECT_FALSE(ec);
  ASSERT_GT(sent, 0u);
  ASSERT_LT(sent, head.size() + body.size());
  // Full: the next try sends nothing and changes nothing.
  std::string before = text_of(buffers);
  EXPECT_EQ(write_now(ours, buffers, ec), 0u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(text_of(buffers), before);

  std::string got(sent, '\0');
  asio::read(theirs, asio::buffer(got));
  EXPECT_EQ(got + before, head + body);

  // A peer gone: the error, and nothing consumed.
  theirs.close();
  before = text_of(buffers);
  EXPECT_EQ(write_now(ours, buffers, ec), 0u);
  EXPECT_TRUE(ec);
  EXPECT_EQ(text_of(buffers), before);
}

}  // namespace
}  // namespace platform::http

// The server against raw bytes on a loopback socket: framing, keep-alive, refusals of
// ambiguous requests, lazy bodies, cancellation when the client leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "tests/platform/http/wire.h"
#include "tests/support/polling.h"

namespace {
namespace asio = boost::asio;
using http_test::connect_to;
using http_test::Reply;
using http_test::TestServer;
using platform::http::IncomingRequest;
using platform::http::ResponseWriter;

// What the handler saw of the last request.
struct Seen {
  std::mutex mutex;
  int calls = 0;
  std::string target, path, raw_query, remote, body;
};

// Echoes what it received; the path picks special behaviours.
TestServer echo_server(Seen& seen) {
  return TestServer([&seen](IncomingRequest& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto read = co_await req.read_body();
    std::string body = read ? *read : "error: " + read.error().message();
    {
      std::lock_guard lock(seen.mutex);
      ++seen.calls;
      seen.target = std::string(req.target());
      seen.path = req.url().path;
      seen.raw_query = req.url().raw_query;
      seen.remote = req.remote_address();
      seen.body = body;
    }
    w.header().set("Content-Type", "text/plain");
    co_await w.write(body);
  });
}

TEST(Server, KeepsConnectionsAliveAndTargetsRaw) {
  Seen seen;
  TestServer server = echo_server(seen);
  auto wire = connect_to(server.port());
  ASSERT_TRUE(wire);
  for (std::string target : {"/a%41b//c/../d?x=%zz&y=1", "/second"}) {
    ASSERT_TRUE(
        wire->send("POST " + target + " HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"));
    Reply reply;
    ASSERT_TRUE(wire->read_reply(reply)) << target;
    EXPECT_EQ(reply.result_int(), 200);
    EXPECT_EQ(reply.body(), "hello");
    EXPECT_EQ(reply[boost::beast::http::field::content_length], "5");
    EXPECT_TRUE(reply.keep_alive());
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.target, target);
  }
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.remote.rfind("127.0.0.1:", 0), 0u) << seen.remote;
}

TEST(Server, ParsesTheTargetForHandlers) {
  Seen seen;
  TestServer server = echo_server(seen);
  auto wire = connect_to(server.port());
  ASSERT_TRUE(wire->send("GET /a%41b%2Fc?q=a+b HTTP/1.1\r\nHost: h\r\n\r\n"));
  Reply reply;
  ASSERT_TRUE(wire->read_reply(reply));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.path, "/aAb/c");
  EXPECT_EQ(seen.raw_query, "q=a+b");
}

TEST(Server, Http10ClosesUnlessAskedToKeepAlive) {
  Seen seen;
  TestServer server = echo_server(seen);
  {
    auto wire = connect_to(server.port());
    ASSERT_TRUE(wire->send("GET /x HTTP/1.0\r\n\r\n"));
    Reply reply;
    ASSERT_TRUE(wire->read_reply(reply));
    EXPECT_EQ(reply.result_int(), 200);
    EXPECT_TRUE(wire->peer_closed());
  }
  {
    auto wire = connect_to(server.port());
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(wire->send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      Reply reply;
      ASSERT_TRUE(wire->read_reply(reply));
      EXPECT_EQ(reply[boost::beast::http::field::connection], "keep-alive");
    }
  }
}

TEST(Server, ClosesAfterConnectionClose) {
  Seen seen;
  TestServer server = echo_server(seen);
  auto wire = connect_to(server.port());
  ASSERT_TRUE(wire->send("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  Reply reply;
  ASSERT_TRUE(wire->read_reply(reply));
  EXPECT_EQ(reply[boost::beast::http::field::connection], "close");
  EXPECT_TRUE(wire->peer_closed());
}

// Requests sent before the previous reply came: those already in the server's buffer, and
// one that arrives while a handler runs, which must not count as the client leaving.
TEST(Server, ServesPipelinedRequestsInOrder) {
  std::atomic<bool> go = false;
  std::promise<void> waiting;
  TestServer server([&](IncomingRequest& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto body = co_await req.read_body();
    if (req.url().path == "/wait") {
      waiting.set_value();
      asio::steady_timer tick(co_await asio::this_coro::executor);
      for (int i = 0; i < 2000 && !go && !req.context().canceled(); ++i) {
        tick.expires_after(std::chrono::milliseconds(1));
        co_await tick.async_wait(asio::use_awaitable);
      }
    }
    // Made before the co_await: g++ 12 mishandles a conditional's temporaries inside one.
    std::string text = std::string(req.target()) + " " + (body ? *body : "?");
    if (req.context().canceled()) text += " canceled";
    co_await w.write(text);
  });
  auto wire = connect_to(server.port());
  ASSERT_TRUE(
      wire->send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"
                 "POST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\ntwo"
                 "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  waiting.get_future().wait();
  ASSERT_TRUE(wire->send("GET /4 HTTP/1.1\r\nHost: h\r\n\r\n"));
  go = true;
  for (const char* want : {"/1 ", "/2 two", "/wait ", "/4 "}) {
    Reply reply;
    ASSERT_TRUE(wire->read_reply(reply)) << want;
    EXPECT_EQ(reply.body(), want);
  }
}

// Each of these could be framed differently by another parser on the way; none may reach
// the handler, and the connection must not be used again.
TEST(Server, RefusesAmbiguousFraming) {
  struct Case {
    const char* name;
    const char* head;
  } cases[] = {
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"chunked and length",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"},
      {"length and other coding",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"differing lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n"},
      {"differing lengths in one field",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 4\r\n\r\n"},
      {"gzip then chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"},
      {"chunked then identity",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n"},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n"},
      {"chunked on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n"},
  };
  Seen seen;
  TestServer server = echo_server(seen);
  for (const Case& c : cases) {
    auto wire = connect_to(server.port());
    ASSERT_TRUE(
        wire->send(std::string(c.head) + "3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    Reply reply;
    ASSERT_TRUE(wire->read_reply(reply)) << c.name;
    EXPECT_EQ(reply.result_int(), 400) << c.name;
    EXPECT_TRUE(wire->peer_closed()) << c.name;
  }
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.calls, 0);
}

TEST(Server, RefusesMalformedRequests) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"garbage", "HELLO\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: h\r\nNo colon here\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9.1\r\nHost: h\r\n\r\n", 400},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"no Host on HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"head over 1 MiB",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
  };
  Seen seen;
  TestServer server = echo_server(seen);
  // Clients that keep their sockets open after the reply do not hold the connection.
  std::vector<std::unique_ptr<http_test::Wire>> wires;
  for (const Case& c : cases) {
    auto& wire = wires.emplace_back(connect_to(server.port()));
    ASSERT_TRUE(wire->send(c.bytes)) << c.name;
    Reply reply;
    ASSERT_TRUE(wire->read_reply(reply)) << c.name;
    EXPECT_EQ(reply.result_int(), c.status) << c.name;
    EXPECT_TRUE(wire->peer_closed()) << c.name;
  }
  EXPECT_TRUE(testing_support::eventually([&] { return server.open_connections() == 0; },
                                          std::chrono::seconds(30)))
      << server.open_connections() << " connections still open";
}

TEST(Server, ReadsChunkedBodies) {
  Seen seen;
  TestServer server = echo_server(seen);
  auto wire = connect_to(server.port());
  ASSERT_TRUE(
      wire->send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\nX-Trailer: t\r\n\r\n"));
  Reply reply;
  ASSERT_TRUE(wire->read_reply(reply));
  EXPECT_EQ(reply.body(), "abcdefg");
}

// A body of several megabytes read whole (which copies it a piece per turn) is the body sent,
// and it stays for a second read.
TEST(Server, ReadsLongBodiesWholeAndKeepsThem) {
  std::string body;
  for (int i = 0; body.size() < (3 << 20) + 5; ++i) body += std::to_string(i) + ',';
  std::mutex mutex;
  bool same = false;
  TestServer server([&](IncomingRequest& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto first = co_await req.read_body();
    auto second = co_await req.read_body();
    {
      std::lock_guard lock(mutex);
      same = first && second && *first == *second;
    }
    if (first) co_await w.write(*first);
  });
  auto wire = connect_to(server.port());
  ASSERT_TRUE(wire->send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body));
  Reply reply;
  ASSERT_TRUE(wire->read_reply(reply));
  EXPECT_EQ(reply.body().size(), body.size());
  EXPECT_TRUE(reply.body() == body);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(same);
}

TEST(Server, SendsContinueWhenTheBodyIsRead) {
  Seen seen;
  TestServer server = echo_server(seen);
  auto wire = connect_to(server.port());
  ASSERT_TRUE(
      wire->send("PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  Reply interim;
  ASSERT_TRUE(wire->read_reply(interim));
  EXPECT_EQ(interim.result_int(), 100);
  ASSERT_TRUE(wire->send("ok"));
  Reply reply;
  ASSERT_TRUE(wire->read_reply(reply));
  EXPECT_EQ(reply.body(), "ok");
}

// Bodies the handler leaves unread are skipped, so the next request on the connection is
// read from the right place.
TEST(Server, SkipsUnreadBodies) {
  TestServer server([](IncomingRequest& req, ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.write(std::string(req.target()));
  });
  auto wire = connect_to(server.port());
  ASSERT_TRUE(
      wire->send("POST /1 HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nGET /x HTT"
                 "POST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 19\r\n\r\n"
                 "GET /3 HTTP/1.1\r\n\r\n"
                 "GET /3 HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (const char* target : {"/1", "/2", "/3"}) {
    Reply reply;
    ASSERT_TRUE(wire->read_reply(reply));
    EXPECT_EQ(reply.body(), target);
    EXPECT_TRUE(reply.keep_alive()) << target;
  }
}

// A reply that goes out before its request body was read to the end: the rest is read and
// dropped when it is of known length and at most max_discard bytes, and the connection
// serves the next request; otherwise the head says "Connection: close" and the connection
// ends after the reply. Either way no connection waits for bytes that nobody reads: with
// every client still holding its socket open, the server lets go of them all.
TEST(Server, SkipsSmallUnreadBodiesAndClosesRatherThanWaitForTheRest) {
  TestServer server([](IncomingRequest& req, ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.write(std::string(req.target()));
  });
  const std::string at_limit(platform::http::max_discard, 'x');
  const std::string over_limit = std::to_string(platform::http::max_discard + 1);
  struct Case {
    std::string name;
    std::string framing;  // the fields that frame the body, then what is sent of it
    bool says_close;      // the reply's head says "Connection: close"
    bool serves_next;     // the connection serves a request after it
  };
  const std::vector<Case> cases = {
      {"length, sent whole", "Content-Length: 10\r\n\r\nGET /x HTT", false, true},
      {"length of max_discard, sent whole",
       "Content-Length: " + std::to_string(at_limit.size()) + "\r\n\r\n" + at_limit, false, true},
      {"length, the rest never sent", "Content-Length: 10\r\n\r\nabc", false, false},
      {"length over max_discard", "Content-Length: " + over_limit + "\r\n\r\nabc", true, false},
      {"a billion bytes, none sent", "Content-Length: 1000000000\r\n\r\n", true, false},
      {"chunked, none sent", "Transfer-Encoding: chunked\r\n\r\n", true, false},
      {"chunked, sent whole", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true,
       false},
      {"waiting for 100 Continue", "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n", true,
       false},
      {"asked to close", "Connection: close\r\nContent-Length: 1000000000\r\n\r\n", true, false},
  };
  // All at once, so that the bounds after their replies run together.
  std::vector<std::unique_ptr<http_test::Wire>> wires;
  for (const Case& c : cases) {
    wires.push_back(connect_to(server.port()));
    ASSERT_TRUE(wires.back());
    ASSERT_TRUE(wires.back()->send("POST /first HTTP/1.1\r\nHost: h\r\n" + c.framing)) << c.name;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto& wire = wires[i];
    Reply reply;
    ASSERT_TRUE(wire->read_reply(reply));
    EXPECT_EQ(reply.result_int(), 200);
    EXPECT_EQ(reply.body(), "/first");
    EXPECT_EQ(reply[boost::beast::http::field::connection],
              std::string_view(c.says_close ? "close" : ""));
    if (c.serves_next) {
      ASSERT_TRUE(wire->send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
      ASSERT_TRUE(wire->read_reply(reply));
      EXPECT_EQ(reply.body(), "/next");
      wire.reset();  // the client's own close ends a connection kept alive
    } else {
      EXPECT_TRUE(wire->peer_closed());
    }
  }
  EXPECT_TRUE(testing_support::eventually([&] { return server.open_connections() == 0; },
                                          std::chrono::seconds(30)))
      << server.open_connections() << " connections still open";
}

TEST(Server, StreamsRequestBodiesPieceByPiece) {
  std::promise<std::size_t> pieces;
  TestServer server([&](IncomingRequest& req, ResponseWriter& w) -> asio::awaitable<void> {
    std::size_t count = 0, total = 0;
    for (;;) {
      auto piece = co_await req.body().read_some();
      if (!piece || piece->empty()) break;
      ++count;
      total += piece->size();
    }
    pieces.set_value(count);
    co_await w.write(std::to_string(total));
  });
  auto wire = connect_to(server.port());
  std::string body(4 << 20, 'x');
  ASSERT_TRUE(wire->send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body));
  Reply reply;
  ASSERT_TRUE(wire->read_reply(reply));
  EXPECT_EQ(reply.body(), std::to_string(body.size()));
  EXPECT_GT(pieces.get_future().get(), 1u);
}

TEST(Server, WritesChunksTrailersAndInterimReplies) {
  TestServer server([](IncomingRequest& req, ResponseWriter& w) -> asio::awaitable<void> {
    platform::http::Fields hints;
    hints.set("Link", "</a.css>; rel=preload");
    co_await w.write_interim(103, hints);
    w.header().set("Trailer", "X-Sum");
    co_await w.write("abc");
    co_await w.flush();
    co_await w.write(std::string(10000, 'd'));
    w.trailers().set("X-Sum", "42");
  });
  auto wire = connect_to(server.port());
  ASSERT_TRUE(wire->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  Reply interim, reply;
  ASSERT_TRUE(wire->read_reply(interim));
  EXPECT_EQ(interim.result_int(), 103);
  EXPECT_EQ(interim["Link"], "</a.css>; rel=preload");
  ASSERT_TRUE(wire->read_reply(reply));
  EXPECT_EQ(reply.result_int(), 200);
  EXPECT_EQ(reply[boost::beast::http::field::transfer_encoding], "chunked");
  EXPECT_EQ(reply.body(), "abc" + std::string(10000, 'd'));
  EXPECT_EQ(reply["X-Sum"], "42");  // Beast's parser adds trailers to the fields
}

// A connection keeps the storage of its replies' heads and bodies: each reply on it is
// its own, whatever the one before it gathered, chunked or left behind.
TEST(Server, RepliesOnOneConnectionShareNothingButStorage) {
  const std::string large(100000, 'd');
  TestServer server([&](IncomingRequest& req, ResponseWriter& w) -> asio::awaitable<void> {
    std::string_view path = req.url().path;
    if (path == "/large") {
      w.header().set("X-Large", "1");
      co_await w.write("abc");
      co_await w.write(large);  // gathered past the limit of what is kept
    } else if (path == "/chunked") {
      w.header().set("X-Chunked", "1");
      co_await w.write("p");
      co_await w.flush();
      co_await w.write("q");
    } else {
      w.header().set("X-Small", std::string(path.substr(1)));
      co_await w.write(path);
    }
  });
  auto wire = connect_to(server.port());
  struct Case {
    std::string target;
    std::string body;
    std::string only_header;  // the one header of the handler's own
  };
  const std::vector<Case> cases = {
      {"/s1", "/s1", "X-Small"},
      {"/large", "abc" + large, "X-Large"},
      {"/s2", "/s2", "X-Small"},
      {"/chunked", "pq", "X-Chunked"},
      {"/s", "/s", "X-Small"},
      {"/large", "abc" + large, "X-Large"},
      {"/large", "abc" + large, "X-Large"},
      {"/t", "/t", "X-Small"},
  };
  for (const auto& test : cases) {
    ASSERT_TRUE(wire->send("GET " + test.target + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    Reply reply;
    ASSERT_TRUE(wire->read_reply(reply)) << test.target;
    EXPECT_EQ(reply.body(), test.body) << test.target;
    EXPECT_TRUE(reply.keep_alive()) << test.target;
    for (std::string name : {"X-Large", "X-Chunked", "X-Small"}) {
      EXPECT_EQ(reply.count(name), name == test.only_header ? 1u : 0u) << test.target << name;
    }
    if (test.only_header == "X-Small") {
      EXPECT_EQ(reply["X-Small"], test.target.substr(1));
      EXPECT_EQ(reply[boost::beast::http::field::content_length], std::to_string(test.body.size()));
    }
  }
}

TEST(Server, ClosesAfterAnUnknownLengthForHttp10) {
  TestServer server([](IncomingRequest& req, ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.write(std::string(20000, 'a'));
    co_await w.write("end");
  });
  auto wire = connect_to(server.port());
  ASSERT_TRUE(wire->send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  std::string all = wire->read_to_eof();
  EXPECT_EQ(all.find("Content-Length"), std::string::npos);
  EXPECT_EQ(all.substr(all.size() - 3), "end");
}

// The writer's count of body bytes, read when the handler is done (as the request log reads
// it, before the server finishes the reply), is the body the client receives, whatever the
// framing: gathered with a length, chunked, cut at a declared length, closed, or none.
TEST(Server, CountsTheBodyBytesTheClientReceives) {
  const std::map<std::string, std::function<asio::awaitable<void>(ResponseWriter&)>> replies = {
      {"/small", [](ResponseWriter& w) -> asio::awaitable<void> { co_await w.write("hello"); }},
      {"/large",
       [](ResponseWriter& w) -> asio::awaitable<void> {
         co_await w.write(std::string(10000, 'a'));
         co_await w.write(std::string(10000, 'b'));
         co_await w.write("tail");
       }},
      {"/flushed",
       [](ResponseWriter& w) -> asio::awaitable<void> {
         co_await w.write("abc");
         co_await w.flush();
         co_await w.write("de");
       }},
      {"/declared",
       [](ResponseWriter& w) -> asio::awaitable<void> {
         w.header().set("Content-Length", "3");
         co_await w.write("0123456789");
       }},
      {"/declared-large",
       [](ResponseWriter& w) -> asio::awaitable<void> {
         w.header().set("Content-Length", "3");
         co_await w.write(std::string(10000, 'x'));
       }},
      {"/trailers",
       [](ResponseWriter& w) -> asio::awaitable<void> {
         w.trailers().set("X-Sum", "1");
         co_await w.write("abcd");
       }},
      {"/no-content",
       [](ResponseWriter& w) -> asio::awaitable<void> {
         w.write_header(204);
         co_await w.write("dropped");
       }},
      {"/empty", [](ResponseWriter&) -> asio::awaitable<void> { co_return; }},
  };
  std::mutex mutex;
  std::uint64_t counted = 0;
  TestServer server([&](IncomingRequest& req, ResponseWriter& w) -> asio::awaitable<void> {
    co_await replies.at(req.url().path)(w);
    std::lock_guard lock(mutex);
    counted = w.body_bytes();
  });
  struct Case {
    std::string method, path, version;
    std::uint64_t bytes;
  };
  const std::vector<Case> cases = {
      {"GET", "/small", "1.1", 5},     {"HEAD", "/small", "1.1", 0},
      {"GET", "/large", "1.1", 20004}, {"HEAD", "/large", "1.1", 0},
      {"GET", "/large", "1.0", 20004}, {"GET", "/flushed", "1.1", 5},
      {"GET", "/flushed", "1.0", 5},   {"GET", "/declared", "1.1", 3},
      {"HEAD", "/declared", "1.1", 0}, {"GET", "/declared-large", "1.1", 3},
      {"GET", "/trailers", "1.1", 4},  {"GET", "/no-content", "1.1", 0},
      {"GET", "/empty", "1.1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " HTTP/" + c.version);
    auto wire = connect_to(server.port());
    ASSERT_TRUE(wire->send(c.method + " " + c.path + " HTTP/" + c.version +
                           "\r\nHost: h\r\nConnection: close\r\n\r\n"));
    // Everything up to the close: the framing shows how much of it is body.
    std::string all = wire->read_to_eof();
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.eager(true);
    parser.skip(c.method == "HEAD");
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    std::string_view rest = all;
    while (!rest.empty() && !parser.is_done() && !ec) {
      std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
      if (used == 0) break;
      rest.remove_prefix(used);
    }
    if (ec == boost::beast::http::error::need_more) ec = {};
    if (!ec && !parser.is_done()) parser.put_eof(ec);
    ASSERT_FALSE(ec) << ec.message() << all;
    ASSERT_TRUE(parser.is_done()) << all;
    EXPECT_TRUE(rest.empty()) << all;
    std::lock_guard lock(mutex);
    EXPECT_EQ(counted, parser.get().body().size()) << all;
    EXPECT_EQ(counted, c.bytes) << all;
  }
}

// A handler that cannot complete its reply (it aborts, or it throws) leaves the client
// with a cut-off reply on a closed connection rather than a reply that looks whole.
TEST(Server, ClosesWhenTheHandlerFails) {
  TestServer server([](IncomingRequest& req, ResponseWriter& w) -> asio::awaitable<void> {
    w.header().set("Content-Length", "100");
    co_await w.write("partial");
    co_await w.flush();
    if (req.target() == "/throw") throw std::runtime_error("boom");
    w.abort();
  });
  for (const char* target : {"/abort", "/throw"}) {
    auto wire = connect_to(server.port());
    ASSERT_TRUE(wire->send(std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string all = wire->read_to_eof();
    EXPECT_NE(all.find("Content-Length: 100"), std::string::npos) << target;
    EXPECT_EQ(all.substr(all.size() - 7), "partial") << target;
  }
}

// A client that half-closes before its body is whole gets its reply and then the end of the
// connection: the failed body read is not read again, where the socket, its end already
// read, would have nothing more to say and the connection would wait forever.
TEST(Server, ClosesAfterABodyCutShortByTheClient) {
  TestServer server([](IncomingRequest& req, ResponseWriter& w) -> asio::awaitable<void> {
    std::string failed = "none";
    for (;;) {
      auto piece = co_await req.body().read_some();
      if (!piece) failed = piece.error().message();
      if (!piece || piece->empty()) break;
    }
    auto again = co_await req.body().read_some();
    const std::string text = failed + "|" + (again ? "more" : again.error().message());
    co_await w.write(text);
  });
  const std::string head = "Content-Length: 5000\r\n\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n1000\r\n";
  // More than the server's first read of 512 bytes, so the body is read from the socket.
  const std::string body(600, 'x');
  for (const std::string& framing : {head, chunked}) {
    auto wire = connect_to(server.port());
    ASSERT_TRUE(wire->send("POST / HTTP/1.1\r\nHost: h\r\n" + framing + body));
    wire->shutdown_send();
    std::string all = wire->read_to_eof();
    EXPECT_NE(all.find("HTTP/1.1 200 OK"), std::string::npos) << framing;
    EXPECT_NE(all.find("read request body: partial message|read request body: partial message"),
              std::string::npos)
        << all;
    EXPECT_TRUE(wire->peer_closed()) << framing;
  }
}

// The client leaves while the handler waits: the request's context is canceled, which
// stops the handler's wait.
TEST(Server, CancelsTheContextWhenTheClientLeaves) {
  std::promise<void> started;
  std::promise<std::string> ended;
  TestServer server([&](IncomingRequest& req, ResponseWriter& w) -> asio::awaitable<void> {
    (void)co_await req.read_body();
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    auto registration = req.context().on_cancel([&forever] { forever.cancel(); });
    started.set_value();
    boost::system::error_code ec;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    ended.set_value(req.context().canceled() ? req.context().error().message() : "not canceled");
  });
  for (const char* request : {"GET / HTTP/1.1\r\nHost: h\r\n\r\n",
                              "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi"}) {
    started = {};
    ended = {};
    auto wire = connect_to(server.port());
    ASSERT_TRUE(wire->send(request));
    started.get_future().wait();
    wire.reset();
    EXPECT_EQ(ended.get_future().get(), "context canceled") << request;
  }
}

// Connections take turns over the pool's threads, and each is served on one thread only:
// across awaits, and for every request on it.
TEST(ServerPool, ConnectionsTakeTurnsAndStayOnTheirThread) {
  std::mutex mutex;
  std::vector<std::set<std::thread::id>> seen(4);  // threads seen per connection
  TestServer server([&](IncomingRequest& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto before = std::this_thread::get_id();
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex, std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
    co_await asio::post(ex, asio::use_awaitable);
    auto after = std::this_thread::get_id();
    {
      std::lock_guard lock(mutex);
      auto& threads = seen.at(std::stoul(std::string(req.url().path.substr(1))));
      threads.insert(before);
      threads.insert(after);
    }
    co_await w.write("ok");
  });
  std::vector<std::unique_ptr<http_test::Wire>> wires;
  for (int c = 0; c < 4; ++c) {
    wires.push_back(connect_to(server.port()));
    ASSERT_TRUE(wires.back());
  }
  for (int round = 0; round < 3; ++round) {
    for (int c = 0; c < 4; ++c) {
      ASSERT_TRUE(wires[c]->send("GET /" + std::to_string(c) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    for (int c = 0; c < 4; ++c) {
      Reply reply;
      ASSERT_TRUE(wires[c]->read_reply(reply));
      EXPECT_EQ(reply.body(), "ok");
    }
  }
  std::lock_guard lock(mutex);
  std::set<std::thread::id> all;
  for (auto& threads : seen) {
    EXPECT_EQ(threads.size(), 1u) << "a connection moved between threads";
    all.insert(threads.begin(), threads.end());
  }
  EXPECT_EQ(all.size(), 2u) << "connections not spread over both threads";
}

TEST(ServerPool, StopEndsServe) {
  platform::http::ServerPool pool(2);
  asio::ip::tcp::acceptor acceptor(pool.context(0),
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::promise<platform::Error> served;
  std::thread t([&] {
    served.set_value(pool.serve(std::move(acceptor),
                                [](IncomingRequest&, ResponseWriter& w) -> asio::awaitable<void> {
                                  co_await w.write("ok");
                                }));
  });
  pool.stop();
  auto result = served.get_future().get();
  t.join();
  EXPECT_FALSE(result) << result.message();
}

}  // namespace

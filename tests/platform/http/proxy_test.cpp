// The reverse proxy between a raw client and a scripted upstream: what is forwarded, what
// comes back, and how failures on either side end the request.
#include <gtest/gtest.h>
#include <zlib.h>

#include <future>

#include "platform/http/reverse_proxy.h"
#include "tests/platform/http/wire.h"
#include "tests/support/ports.h"

namespace {
namespace asio = boost::asio;
using namespace platform::http;
using http_test::FakeUpstream;
using http_test::Reply;
using http_test::Request;
using http_test::TestServer;
using http_test::Wire;

// Compresses `data` in a single deflate call. That works because the output buffer is sized for
// the worst case first, so Z_FINISH never runs out of room, and the surplus is trimmed off
// afterwards.
std::string gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer; plain MAX_WBITS would
  // give the zlib format, which is not what Content-Encoding: gzip means.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound depends on the stream's settings, so it comes after deflateInit2.
  std::string out(deflateBound(&zs, data.size()), '\0');
  // zlib's input pointer is not const by default, though deflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Points every request at the upstream on `port`.
ReverseProxy proxy_to(int port) {
  ReverseProxy proxy;
  // The port is captured by value because the proxy, with this hook inside it, is returned and
  // outlives the call.
  proxy.rewrite = [port](OutgoingRequest& out) -> asio::awaitable<void> {
    out.url.scheme = "http";
    out.url.host = "127.0.0.1:" + std::to_string(port);
    // Without this the tests could not expect the upstream's own address in Host, which they check
    // in place of the client's.
    out.host = out.url.host;
    co_return;
  };
  // Turns a failed exchange into a 400 whose body is the error text, so a test can read the exact
  // error from the client's side of the connection.
  proxy.error_handler = [](ResponseWriter& w, IncomingRequest&,
                           const platform::Error& e) -> asio::awaitable<void> {
    w.write_header(400);
    co_await w.write(e.message());
  };
  return proxy;
}

// The handler holds a reference, not a copy: the proxy must outlive the server. The tests declare
// the proxy first, so that it is destroyed last.
Handler serve_with(const ReverseProxy& proxy) {
  return [&proxy](IncomingRequest& in, ResponseWriter& w) { return proxy.serve(in, w); };
}

// Sends one request through a proxy to an upstream answering with `reply` and returns what
// the upstream received and what the client got.
struct RoundTrip {
  Request upstream_saw;
  Reply client_got;
};
// Upstream, proxy, server and client are declared in the order they depend on each other, so they
// are torn down client first. The checks inside are EXPECT, not ASSERT, because gtest's ASSERT
// macros return without a value and this function returns one.
RoundTrip through_proxy(const std::string& request, const std::string& reply,
                        bool head_request = false) {
  FakeUpstream upstream([&](Wire& wire, const Request&) { wire.send(reply); });
  ReverseProxy proxy = proxy_to(upstream.port());
  TestServer server(serve_with(proxy));
  auto client = http_test::connect_to(server.port());
  EXPECT_TRUE(client->send(request));
  RoundTrip result;
  // A reply to HEAD may declare a length with no body after it, so the reader has to be told not
  // to wait for one.
  EXPECT_TRUE(client->read_reply(result.client_got, head_request));
  auto seen = upstream.requests();
  // The upstream may have recorded nothing, and front() on an empty list is undefined; in that
  // case the request stays default-constructed.
  if (!seen.empty()) result.upstream_saw = seen.front();
  return result;
}

// The request names its own hop fields in two Connection fields, with mixed case, empty list items
// and a tab, so the proxy has to merge and trim the lists and compare names without regard to
// case. X-Hop also appears twice, and both must go.
TEST(ReverseProxy, DropsHopByHopHeadersBothWays) {
  auto rt = through_proxy(
      "GET /p?q=1 HTTP/1.1\r\nHost: client.example\r\nConnection: X-Hop, keep-alive\r\n"
      "x-hop: 1\r\nKeep-Alive: 300\r\nProxy-Authorization: p\r\nproxy-connection: x\r\n"
      "connection: ,x-second-hop\t,\r\nX-Second-Hop: 2\r\nX-HOP: 3\r\n"
      "Upgrade: websocket\r\nTe: deflate, trailers\r\nTrailer: X-T\r\n"
      "Authorization: Bearer t\r\nX-Forwarded-For: 10.0.0.1\r\nX-Own: y\r\n\r\n",
      "HTTP/1.1 200 OK\r\nConnection: X-Up-Hop\r\nX-Up-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
      "Proxy-Authenticate: Basic\r\nX-Keep: k\r\nContent-Length: 2\r\n\r\nok");
  const Request& up = rt.upstream_saw;
  EXPECT_EQ(up.target(), "/p?q=1");
  // The client's Connection tokens stay behind; the transport's own "close" goes out,
  // since the upstream connection serves this one exchange.
  EXPECT_EQ(up["Connection"], "close");
  // User-Agent is in this list although the client sent none: the proxy must not add one of its
  // own.
  for (const char* gone : {"X-Hop", "X-Second-Hop", "Keep-Alive", "Proxy-Authorization",
                           "Proxy-Connection", "Upgrade", "Trailer", "User-Agent"}) {
    EXPECT_EQ(up.count(gone), 0u) << gone;
  }
  // Te is itself a hop field; only its "trailers" item is passed on, so "deflate, trailers"
  // shrinks to "trailers".
  EXPECT_EQ(up["Te"], "trailers");
  // The client's address is appended to the list that came in, not put in its place.
  EXPECT_EQ(up["X-Forwarded-For"], "10.0.0.1, 127.0.0.1");
  EXPECT_EQ(up["Authorization"], "Bearer t");
  EXPECT_EQ(up["X-Own"], "y");
  EXPECT_EQ(up["Host"], "127.0.0.1:" + std::string(up["Host"]).substr(10));

  const Reply& got = rt.client_got;
  EXPECT_EQ(got.body(), "ok");
  EXPECT_EQ(got["X-Keep"], "k");
  for (const char* gone : {"X-Up-Hop", "Keep-Alive", "Proxy-Authenticate"}) {
    EXPECT_EQ(got.count(gone), 0u) << gone;
  }
}

// The reply's head reaches the client byte for byte as the upstream's fields stood (in
// their spelling and order, a repeated name's values after its first), after any field
// the handler set before the proxy ran.
TEST(ReverseProxy, PassesReplyFieldsInOrderAfterTheHandlersOwn) {
  FakeUpstream upstream([](Wire& wire, const Request&) {
    wire.send(
        "HTTP/1.1 200 OK\r\nx-lower: 1\r\nContent-Type: text/plain\r\nX-Dup: a\r\n"
        "SERVER: up\r\nx-dup: b\r\nContent-Length: 2\r\n\r\nok");
  });
  ReverseProxy proxy = proxy_to(upstream.port());
  TestServer server([&proxy](IncomingRequest& in, ResponseWriter& w) {
    // Inserted before the proxy runs, so the field must come out ahead of the upstream's.
    if (in.target() == "/own") w.header().insert("X-Own", "w");
    return proxy.serve(in, w);
  });
  // Differs from what the upstream sent in one place: "x-dup: b" moves up behind "X-Dup: a", ahead
  // of SERVER, because repeated names are kept together. Connection: close answers the client's
  // own request to close.
  const std::string upstream_fields =
      "x-lower: 1\r\nContent-Type: text/plain\r\nX-Dup: a\r\nx-dup: b\r\nSERVER: up\r\n"
      "Content-Length: 2\r\nConnection: close\r\n";
  struct Case {
    const char* target;
    std::string fields;
  } cases[] = {{"/plain", upstream_fields}, {"/own", "X-Own: w\r\n" + upstream_fields}};
  for (const Case& c : cases) {
    auto client = http_test::connect_to(server.port());
    // Asking for close makes the end of the reply the end of the stream, which read_to_eof needs.
    ASSERT_TRUE(client->send(std::string("GET ") + c.target +
                             " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    std::string got = client->read_to_eof();
    // The Date line, which changes, goes: it is the last field.
    const auto date = got.find("Date: ");
    ASSERT_NE(date, std::string::npos) << c.target;
    // The count runs from the start of the field through its line break: with Date at 100 and its
    // line break at 135, 135 + 2 - 100 = 37 characters go.
    got.erase(date, got.find("\r\n", date) + 2 - date);
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n" + c.fields + "\r\nok") << c.target;
  }
}

TEST(ReverseProxy, SendsTeOnlyWhenTheClientAcceptsTrailers) {
  auto rt = through_proxy("GET / HTTP/1.1\r\nHost: h\r\nTe: deflate\r\n\r\n",
                          "HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_EQ(rt.upstream_saw.count("Te"), 0u);
  // With no list from the client, the field starts with the client's address alone.
  EXPECT_EQ(rt.upstream_saw["X-Forwarded-For"], "127.0.0.1");
  EXPECT_EQ(rt.client_got.result_int(), 204);
}

// When the client names no encoding, the proxy asks for gzip on its own account and must undo it
// before replying. A client that sent Accept-Encoding gets the upstream's bytes as they are, even
// the one that asked for br and was sent gzip. A Range request is left alone too, since its
// offsets would count compressed bytes.
TEST(ReverseProxy, AsksForGzipOnlyWhenTheClientDidNot) {
  const std::string text(50000, 'z');
  const std::string packed = gzip(text);
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                            std::to_string(packed.size()) + "\r\n\r\n" + packed;
  struct Case {
    const char* name;
    std::string request;
    const char* upstream_accept;  // what the upstream saw in Accept-Encoding
    bool decoded;
  } cases[] = {
      {"plain client", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "gzip", true},
      {"client asks gzip", "GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n", "gzip",
       false},
      {"client asks br", "GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: br\r\n\r\n", "br", false},
      {"range", "GET / HTTP/1.1\r\nHost: h\r\nRange: bytes=0-1\r\n\r\n", "", false},
  };
  for (const Case& c : cases) {
    auto rt = through_proxy(c.request, reply);
    // A missing field reads as an empty string, so "" in the table stands for a request without
    // Accept-Encoding.
    EXPECT_EQ(rt.upstream_saw[boost::beast::http::field::accept_encoding], c.upstream_accept)
        << c.name;
    const Reply& got = rt.client_got;
    if (c.decoded) {
      EXPECT_EQ(got.body(), text) << c.name;
      EXPECT_EQ(got.count("Content-Encoding"), 0u) << c.name;
      // The compressed length must not survive decoding, or the client would stop reading long
      // before the 50000th byte. A reply with no length at all also passes.
      EXPECT_NE(got["Content-Length"], std::to_string(packed.size())) << c.name;
    } else {
      EXPECT_EQ(got.body(), packed) << c.name;
      EXPECT_EQ(got["Content-Encoding"], "gzip") << c.name;
    }
  }
}

TEST(ReverseProxy, HeadIsNotAskedForGzip) {
  auto rt = through_proxy("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n", true);
  // A HEAD reply has no body to decode, and its length of 7 must reach the client as the upstream
  // gave it.
  EXPECT_EQ(rt.upstream_saw.count("Accept-Encoding"), 0u);
  EXPECT_EQ(rt.client_got["Content-Length"], "7");
  EXPECT_EQ(rt.upstream_saw.method_string(), "HEAD");
}

// An error status from the upstream is still a completed exchange: had the error handler been
// called, the client would see 400 instead of 500.
TEST(ReverseProxy, PassesErrorRepliesUnchanged) {
  auto rt = through_proxy("GET / HTTP/1.1\r\nHost: h\r\n\r\n",
                          "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
                          "X-Req: 9\r\nContent-Length: 15\r\n\r\n{\"error\":\"bad\"}");
  EXPECT_EQ(rt.client_got.result_int(), 500);
  EXPECT_EQ(rt.client_got.body(), "{\"error\":\"bad\"}");
  EXPECT_EQ(rt.client_got["Content-Type"], "application/json");
  EXPECT_EQ(rt.client_got["X-Req"], "9");
}

// The body's framing carries over: a length stays a length, chunks stay chunked, a length of 0 is
// still sent, and a GET without a body gains neither field. The chunked case sends "he" and "llo",
// which the upstream must read as "hello".
TEST(ReverseProxy, ForwardsRequestBodies) {
  struct Case {
    const char* name;
    std::string request;
    const char* length;    // Content-Length the upstream saw ("" for none)
    const char* encoding;  // Transfer-Encoding the upstream saw
    const char* body;
  } cases[] = {
      {"sized", "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "5", "", "hello"},
      {"chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n",
       "", "chunked", "hello"},
      {"empty post", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "0", "", ""},
      {"get", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "", "", ""},
  };
  for (const Case& c : cases) {
    auto rt = through_proxy(c.request, "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(rt.upstream_saw["Content-Length"], c.length) << c.name;
    EXPECT_EQ(rt.upstream_saw["Transfer-Encoding"], c.encoding) << c.name;
    EXPECT_EQ(rt.upstream_saw.body(), c.body) << c.name;
  }
}

TEST(ReverseProxy, PassesInterimRepliesOn) {
  FakeUpstream upstream([](Wire& wire, const Request&) {
    // All three replies go out in one send, so the proxy has to find where each head ends rather
    // than rely on how the bytes arrive.
    wire.send(
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
  });
  ReverseProxy proxy = proxy_to(upstream.port());
  TestServer server(serve_with(proxy));
  auto client = http_test::connect_to(server.port());
  ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  Reply first, second, last;
  // The interim replies have no body, so each read stops at the end of a head and leaves the rest
  // for the next.
  ASSERT_TRUE(client->read_reply(first));
  ASSERT_TRUE(client->read_reply(second));
  ASSERT_TRUE(client->read_reply(last));
  EXPECT_EQ(first.result_int(), 100);
  EXPECT_EQ(second.result_int(), 103);
  EXPECT_EQ(second["Link"], "</s.css>");
  EXPECT_EQ(last.result_int(), 200);
  EXPECT_EQ(last.body(), "done");
}

TEST(ReverseProxy, PassesTrailersOn) {
  auto rt = through_proxy("GET / HTTP/1.1\r\nHost: h\r\nTe: trailers\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "4\r\ndata\r\n0\r\nX-Sum: 7\r\n\r\n");
  EXPECT_EQ(rt.client_got.body(), "data");
  EXPECT_EQ(rt.client_got["Trailer"], "X-Sum");
  // The trailer is looked up like a header because the parser adds trailers to the reply's fields.
  EXPECT_EQ(rt.client_got["X-Sum"], "7");
}

// The upstream holds back most of a large body until the client has received the first
// part, which only a proxy that streams can satisfy.
TEST(ReverseProxy, StreamsLargeBodies) {
  // 64 MiB in blocks of 1 MiB: one block before the wait and 63 after it. The total must stay a
  // multiple of the block for the sending loop to end exactly on it.
  constexpr std::size_t total = 64 << 20, first_part = 1 << 20;
  std::promise<void> client_has_first_part;
  auto first_part_seen = client_has_first_part.get_future();
  // Atomic because the upstream's script writes it while the test's own thread reads it.
  std::atomic<bool> streamed{true};
  FakeUpstream upstream([&](Wire& wire, const Request&) {
    wire.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
    std::string block(first_part, 'b');
    wire.send(block);
    // The time limit turns a proxy that buffers into a failed test; with a plain wait, the
    // upstream and the client would wait for each other forever.
    if (first_part_seen.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      streamed = false;  // the proxy held the body back
      return;
    }
    for (std::size_t sent = first_part; sent < total; sent += block.size()) wire.send(block);
  });
  ReverseProxy proxy = proxy_to(upstream.port());
  TestServer server(serve_with(proxy));
  auto client = http_test::connect_to(server.port());
  // Naming an encoding keeps the proxy from asking for gzip itself, so the body and its declared
  // length pass through as sent.
  ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: identity\r\n\r\n"));
  std::string head;
  std::size_t body = 0;
  bool signalled = false;
  std::vector<char> chunk(1 << 16);
  while (true) {
    long n = client->recv_some(chunk.data(), chunk.size());
    if (n <= 0) break;
    std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    // The blank line may be split between two reads, so the search covers all the head gathered so
    // far, not just the latest piece.
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(got);
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // The read that completes the head may carry body bytes too: with the blank line at 60 and
      // 100 bytes gathered, 100 - 60 - 4 = 36 belong to the body.
      body = head.size() - end - 4;
    } else {
      body += got.size();
    }
    // Reaching exactly the first part has to count, since the upstream sends nothing more until it
    // is signalled. The flag matters because setting a promise twice throws.
    if (!signalled && body >= first_part) {
      client_has_first_part.set_value();
      signalled = true;
    }
    // The connection may be kept alive after the reply, so the loop ends on the count instead of
    // waiting for a close.
    if (body >= total) break;
  }
  EXPECT_TRUE(streamed);
  EXPECT_EQ(body, total);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(total)), std::string::npos);
}

TEST(ReverseProxy, CutsTheReplyWhenTheUpstreamBodyBreaksOff) {
  FakeUpstream upstream([](Wire& wire, const Request&) {
    // Ten bytes of a promised hundred, after which the script ends.
    wire.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  });
  ReverseProxy proxy = proxy_to(upstream.port());
  TestServer server(serve_with(proxy));
  auto client = http_test::connect_to(server.port());
  ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  Reply got;
  // A complete 400 from the error handler would fail here as well: a broken body has to show as a
  // broken reply.
  EXPECT_FALSE(client->read_reply(got));  // no complete reply, and the connection is closed
}

TEST(ReverseProxy, ReportsExchangeErrors) {
  int closed_port = testing_support::free_port();
  ReverseProxy proxy = proxy_to(closed_port);
  TestServer server(serve_with(proxy));
  auto client = http_test::connect_to(server.port());
  ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  Reply got;
  ASSERT_TRUE(client->read_reply(got));
  EXPECT_EQ(got.result_int(), 400);
  // The whole message is compared, so the address and the wording of a failed connection are part
  // of what the proxy promises.
  EXPECT_EQ(got.body(),
            "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: connection refused");
}

TEST(ReverseProxy, MalformedUpstreamReplyIsAnError) {
  auto rt = through_proxy("GET / HTTP/1.1\r\nHost: h\r\n\r\n", "NOT HTTP\r\n\r\n");
  EXPECT_EQ(rt.client_got.result_int(), 400);
  // rfind with position 0 tests for a prefix, leaving the rest of the message free to vary.
  EXPECT_EQ(rt.client_got.body().rfind("malformed HTTP response", 0), 0u) << rt.client_got.body();
}

// The response hook sees the request it answers (with what the rewrite put in the context)
// and may replace status and body; its error replaces the whole reply.
TEST(ReverseProxy, LetsTheResponseHookRewriteOrRefuse) {
  FakeUpstream upstream([](Wire& wire, const Request& req) {
    wire.send("HTTP/1.1 201 Created\r\nContent-Length: 8\r\nX-Up: 1\r\n\r\nupstream");
  });
  ReverseProxy proxy = proxy_to(upstream.port());
  // The old hook is copied out before it is replaced; a new hook that called proxy.rewrite would
  // call itself without end.
  auto retarget = proxy.rewrite;
  proxy.rewrite = [retarget](OutgoingRequest& out) -> asio::awaitable<void> {
    co_await retarget(out);
    out.context().set_value<std::string>("tag", "from-request");
  };
  proxy.modify_response = [](UpstreamResponse& res) -> asio::awaitable<platform::Error> {
    auto body = co_await res.read_body();
    if (res.request().url.path == "/refuse") {
      co_return platform::Error(make_error_code(boost::system::errc::invalid_argument), "refused");
    }
    const std::string* tag = res.context().value<std::string>("tag");
    res.status = 202;
    // The new body, "upstream+from-request", is 21 bytes where the upstream declared 8, so the
    // length sent to the client must follow the new body or the reply would be cut at "upstream".
    res.set_body(*body + "+" + (tag ? *tag : "none"));
    // An empty error lets the changed reply go out.
    co_return platform::Error();
  };
  TestServer server(serve_with(proxy));
  struct Case {
    const char* target;
    int status;
    const char* body;
    bool upstream_header;
  } cases[] = {{"/rewrite", 202, "upstream+from-request", true},
               {"/refuse", 400, "refused", false}};
  for (const Case& c : cases) {
    auto client = http_test::connect_to(server.port());
    ASSERT_TRUE(client->send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    Reply got;
    ASSERT_TRUE(client->read_reply(got));
    EXPECT_EQ(got.result_int(), c.status) << c.target;
    EXPECT_EQ(got.body(), c.body) << c.target;
    // X-Up survives a rewrite, which touches only status and body, but not a refusal, where
    // nothing of the upstream's reply may remain.
    EXPECT_EQ(got.count("X-Up") > 0, c.upstream_header) << c.target;
  }
}

// A client that leaves while the upstream has not answered cancels the exchange: the
// upstream sees its connection closed and the error handler gets "context canceled".
TEST(ReverseProxy, ClientLeavingCancelsTheExchange) {
  std::promise<void> request_arrived;
  std::promise<bool> upstream_saw_close;
  FakeUpstream upstream([&](Wire& wire, const Request&) {
    request_arrived.set_value();
    char byte;
    // Nothing more is sent on this connection, so the read blocks until it closes; zero and
    // negative results both count as closed.
    upstream_saw_close.set_value(wire.recv_some(&byte, 1) <= 0);
  });
  ReverseProxy proxy = proxy_to(upstream.port());
  std::promise<std::string> error_seen;
  // Replaces the handler from proxy_to: it hands the message to the test and writes nothing, as
  // the client is gone.
  proxy.error_handler = [&](ResponseWriter& w, IncomingRequest&,
                            const platform::Error& e) -> asio::awaitable<void> {
    error_seen.set_value(e.message());
    co_return;
  };
  TestServer server(serve_with(proxy));
  auto client = http_test::connect_to(server.port());
  ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The client must not leave before the upstream has the request; otherwise the exchange could be
  // canceled before the script runs, and the wait for its result would never end.
  request_arrived.get_future().wait();
  // Destroying the wire closes the client's socket, which is the event under test.
  client.reset();
  EXPECT_EQ(error_seen.get_future().get(), "context canceled");
  EXPECT_TRUE(upstream_saw_close.get_future().get());
}

}  // namespace

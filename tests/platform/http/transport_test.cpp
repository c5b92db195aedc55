// The upstream transport on its own: TLS verification of the upstream's name and chain, a
// client certificate when the upstream demands one, readable errors, and the reuse of
// connections (which exchanges give their connection back, which requests are sent again
// when a pooled connection fails, TLS sessions resumed).
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <map>
#include <thread>

#include "platform/http/transport.h"
#include "platform/tls/client_context.h"
#include "tests/platform/http/wire.h"
#include "tests/support/certs.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/ports.h"

namespace {
namespace asio = boost::asio;
using namespace platform::http;
using http_test::FakeUpstream;
using http_test::Request;
using http_test::Wire;
using testing_support::PemPair;

// A failed round trip fills error and leaves status at 0. A reply whose body fails to read keeps
// its status and an empty error, and body then holds "body error: " and the message.
struct Outcome {
  std::string error;
  unsigned status = 0;
  std::string body;
};

// Runs one exchange to its end on an io_context of its own, so nothing pooled carries over between
// calls. The coroutine works on the locals by reference, which holds because run() returns only
// when no work is left.
Outcome fetch(const Transport& transport, const std::string& address) {
  asio::io_context ioc;
  Outcome outcome;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // Declared before the request, which is built on it, so it is destroyed after the request.
        Context ctx;
        OutgoingRequest req(ctx);
        // The address must parse, because the result is dereferenced at once.
        req.url = *platform::url::parse(address);
        auto res = co_await round_trip(transport, req);
        if (!res) {
          outcome.error = res.error().message();
          co_return;
        }
        outcome.status = res->status;
        auto body = co_await res->read_body();
        outcome.body = body ? *body : "body error: " + body.error().message();
      },
      asio::detached);
  ioc.run();
  return outcome;
}

// Builds a client TLS context whose roots are just the one CA in trusted. A null certificate means
// the client has none to present; otherwise its certificate and key are loaded as a pair.
std::shared_ptr<asio::ssl::context> client_context(const PemPair& trusted,
                                                   const PemPair* certificate) {
  platform::tls::ClientConfig config;
  config.roots = platform::tls::parse_certificates(trusted.cert);
  if (certificate)
    config.certificate = *platform::tls::load_key_pair(certificate->cert, certificate->key);
  return *platform::tls::make_client_context(config);
}

// One upstream that asks for a client certificate issued by client_ca meets four client set-ups.
// Each differs from the first in one respect (host name, trusted CA, client certificate), so a
// failure points at the check concerned.
TEST(Transport, VerifiesTheUpstreamAndPresentsTheClientCertificate) {
  PemPair ca = testing_support::make_ca("upstream ca");
  PemPair other_ca = testing_support::make_ca("unrelated ca");
  PemPair server = testing_support::make_leaf(ca, "upstream", {"upstream.test"}, {"127.0.0.1"});
  PemPair client_ca = testing_support::make_ca("client ca");
  PemPair client = testing_support::make_leaf(client_ca, "gateway", {"gateway.test"}, {});
  FakeUpstream upstream(
      [](Wire& wire, const Request&) {
        wire.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure");
      },
      http_test::TlsServerConfig{server.cert, server.key, client_ca.cert});
  std::string port = std::to_string(upstream.port());

  struct Case {
    const char* name;
    std::string url;
    std::shared_ptr<asio::ssl::context> tls;
    // "?" accepts any error that is not empty; other text must be the start of the message.
    std::string error_prefix;  // empty: success
  } cases[] = {
      {"trusted", "https://127.0.0.1:" + port + "/", client_context(ca, &client), ""},
      {"wrong host name", "https://localhost:" + port + "/", client_context(ca, &client),
       "tls: failed to verify certificate: hostname mismatch"},
      {"unknown authority", "https://127.0.0.1:" + port + "/", client_context(other_ca, &client),
       "tls: failed to verify certificate: "},
      {"no client certificate", "https://127.0.0.1:" + port + "/", client_context(ca, nullptr),
       "?"},
  };
  for (const Case& c : cases) {
    Outcome got = fetch(Transport{c.tls}, c.url);
    if (c.error_prefix.empty()) {
      EXPECT_EQ(got.error, "") << c.name;
      EXPECT_EQ(got.status, 200u) << c.name;
      EXPECT_EQ(got.body, "secure") << c.name;
    } else if (c.error_prefix == "?") {
      // Under TLS 1.3 a client can finish its side of the handshake before the server refuses it,
      // so the failure may surface only in later reads or writes. The test therefore asks for an
      // error without fixing its wording.
      EXPECT_NE(got.error, "") << c.name;
    } else {
      // rfind with position 0 can match only at the start, so this is a "begins with" test; a
      // message that merely contains the prefix gives npos and fails.
      EXPECT_EQ(got.error.rfind(c.error_prefix, 0), 0u) << c.name << ": " << got.error;
    }
  }
  // Only the trusted exchange got as far as sending its request.
  EXPECT_EQ(upstream.requests().size(), 1u);
}

// The URL parses, so the refusal has to come from the transport, and it quotes the scheme it was
// given.
TEST(Transport, RefusesUnknownSchemes) {
  Outcome got = fetch(Transport{}, "ftp://127.0.0.1/x");
  EXPECT_EQ(got.error, "unsupported protocol scheme \"ftp\"");
}

// The gzip format allows several members in a row, which decode to their joined contents. A
// decoder that stops after the first member would return "hi" and drop the "!".
TEST(Transport, DecodesConcatenatedGzipMembers) {
  FakeUpstream upstream([](Wire& wire, const Request& req) {
    // A gzip member holding "hi", then a second one holding "!".
    static const unsigned char two_members[] = {
        0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb, 0xc8, 0x04, 0x00, 0xac,
        0x2a, 0x93, 0xd8, 0x02, 0x00, 0x00, 0x00, 0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x02, 0x03, 0x53, 0x04, 0x00, 0xd3, 0xff, 0x6b, 0x9e, 0x01, 0x00, 0x00, 0x00};
    // The length is passed explicitly because the array contains zero bytes, at which a plain C
    // string would end.
    std::string body(reinterpret_cast<const char*>(two_members), sizeof two_members);
    wire.send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  Outcome got = fetch(Transport{}, "http://127.0.0.1:" + std::to_string(upstream.port()) + "/");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body, "hi!");
}

// A reply whose body the upstream cuts short (it half-closes a kept-alive connection) fails
// for every reader, the second one too (a hook after another), instead of waiting on a
// connection whose end was already read.
TEST(Transport, ABodyCutShortFailsForEveryReader) {
  FakeUpstream upstream([](Wire& wire, const Request&) {
    // Six bytes are promised and three are sent, so the body is incomplete when the end of the
    // stream arrives.
    wire.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc");
    // Half-closed, as an upstream that stops writing: the connection stays up.
    wire.shutdown_send();
    // Keeps the handler, and with it the socket, in place until the client closes, so the client
    // meets a half-close and not a full one.
    wire.read_to_eof();
  });
  asio::io_context ioc;
  std::vector<std::string> errors;
  bool finished = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        Context ctx;
        OutgoingRequest req(ctx);
        req.url = *platform::url::parse("http://127.0.0.1:" + std::to_string(upstream.port()));
        Transport transport;
        transport.pool.keep_alive = true;
        auto res = co_await round_trip(transport, req);
        // A failed round trip also leaves finished false, so it fails the assertion after the run.
        if (!res) co_return;
        for (int reader = 0; reader < 2; ++reader) {
          auto body = co_await res->read_body();
          // A short body taken for a complete one is recorded as "whole", which the comparison
          // below rejects.
          errors.push_back(body ? "whole" : body.error().message());
        }
        finished = true;
      },
      asio::detached);
  // The run is bounded because a reader waiting on an already ended connection would keep run()
  // from returning. After 20 seconds control comes back with finished still false.
  ioc.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(finished) << "a reader still waits";
  EXPECT_EQ(errors, (std::vector<std::string>{"read reply body: partial message",
                                              "read reply body: partial message"}));
}

// Keep-alive exchanges, run one after another on one io_context (so on one pool).
struct Call {
  // The tests fill this struct by position, as in {"PUT", "body", true}, so the order of the
  // fields matters. A default Call is a GET without a body whose reply is read to the end.
  std::string method = "GET";
  std::string body;
  bool streamed_body = false;    // the body comes from a reader, not from memory
  std::size_t read_limit = 0;    // stop reading the reply after this many bytes (0: read all)
  std::function<void()> before;  // runs first, on the test's thread
};

struct CallOutcome {
  std::string error;
  std::string body;
  std::size_t idle = 0;  // idle connections in the pool once the reply was dealt with
};

// A body source that hands over its whole text as one piece and then reports the end with an empty
// piece. It can be read only once, which is what makes a streamed request impossible to repeat
// from the start.
class Pieces final : public BodyReader {
 public:
  explicit Pieces(std::string text) : text_(std::move(text)) {}
  asio::awaitable<platform::Result<std::string_view>> read_some() override {
    // Returns the current view and leaves an empty one for the next call. The view points into
    // text_, so the piece is valid only while this reader lives.
    co_return std::exchange(text_view_, std::string_view());
  }

 private:
  std::string text_;
  // Must stay declared after text_: members are initialised in declaration order, and the view has
  // to be taken once the text is in place.
  std::string_view text_view_ = text_;
};

// Without a TLS context this serves plain http upstreams; pooling is switched on here because a
// default Transport leaves it off.
Transport keep_alive(std::shared_ptr<asio::ssl::context> tls = nullptr) {
  Transport transport{std::move(tls)};
  transport.pool.keep_alive = true;
  return transport;
}

// Makes the calls strictly in turn and returns one outcome for each, in the same order. The
// io_context is local, so calls in one list share a pool while two separate run_calls do not.
std::vector<CallOutcome> run_calls(const Transport& transport, const std::string& address,
                                   const std::vector<Call>& calls) {
  asio::io_context ioc;
  std::vector<CallOutcome> outcomes;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (const Call& call : calls) {
          // This may block. The io_context handles nothing meanwhile, as its only thread is held
          // here.
          if (call.before) call.before();
          // The reference is used only within this pass, before the next emplace_back can move the
          // elements.
          CallOutcome& outcome = outcomes.emplace_back();
          Context ctx;
          OutgoingRequest req(ctx);
          req.method = call.method;
          req.url = *platform::url::parse(address);
          if (call.streamed_body) {
            auto reader = std::make_unique<Pieces>(call.body);
            // Taken before the move: function arguments are evaluated in no fixed order, so
            // calling get() beside std::move(reader) could yield null.
            BodyReader* raw = reader.get();
            req.body = Body(raw, call.body.size(), std::move(reader));
          } else if (!call.body.empty()) {
            req.set_body(call.body);
          }
          {
            // The enclosing block ends the reply's life before the pool is counted, so a
            // connection given back or closed with the reply already shows in idle.
            auto res = co_await round_trip(transport, req);
            if (!res) {
              outcome.error = res.error().message();
            } else if (call.read_limit == 0) {
              auto body = co_await res->read_body();
              outcome.body = body ? *body : "body error: " + body.error().message();
            } else {
              // Reading goes piece by piece, so the body may end up longer than the limit: with a
              // limit of 1, the whole first piece is kept. An error or the end of the body stops
              // the loop without setting error.
              while (outcome.body.size() < call.read_limit) {
                auto piece = co_await res->body.read_some();
                if (!piece || piece->empty()) break;
                outcome.body += *piece;
              }
            }
          }
          auto executor = co_await asio::this_coro::executor;
          // The pool is looked up by executor, so this has to run inside the coroutine to find the
          // one the exchanges used.
          outcome.idle = ConnectionPool::of(executor).counters().idle;
        }
      },
      asio::detached);
  ioc.run();
  return outcomes;
}

// Waits (bounded) until the fake upstream has seen `n` connections end.
void wait_for_closed(const testing_support::FakeUpstream& upstream, std::size_t n) {
  // Gives up after about 5 seconds (500 waits of 10 ms) without reporting it, so a timeout shows
  // only through the caller's own checks.
  for (int i = 0; i < 500 && upstream.closed_count() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Each case sends the same request three times. A kept connection means 1 idle after every call
// and 1 connection in total; otherwise 0 idle and 3 connections.
TEST(TransportPool, KeepsOnlyConnectionsWhoseReplyEndedCleanlyAndAllowsMore) {
  using testing_support::CannedResponse;
  struct Case {
    const char* name;
    // Filled by position below: status, headers, body, gzip, chunked, then raw bytes for replies
    // the other fields cannot express.
    CannedResponse reply;
    std::string method;
    // False where the connection cannot carry another exchange: HTTP/1.0 closes by default, a
    // reply without a length ends only at the close, surplus bytes would be read as the start of
    // the next reply, and after a 101 the connection no longer speaks HTTP/1.1.
    bool kept;
  } cases[] = {
      {"length", {200, {}, "hello"}, "GET", true},
      {"chunked", {200, {}, "hello", false, true}, "GET", true},
      {"gzip", {200, {}, "hello", true}, "GET", true},
      {"no body", {204, {}, ""}, "GET", true},
      {"head", {200, {}, "hello"}, "HEAD", true},
      {"says close", {200, {{"Connection", "close"}}, "hello"}, "GET", false},
      {"HTTP/1.0",
       {200, {}, "", false, false, {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}},
       "GET",
       false},
      {"ends with the close",
       {200, {}, "", false, false, {"HTTP/1.1 200 OK\r\n\r\nuntil the end"}},
       "GET",
       false},
      {"more than the reply",
       {200, {}, "", false, false, {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1"}},
       "GET",
       false},
      {"switching protocols",
       {200, {}, "", false, false, {"HTTP/1.1 101 Switching\r\n\r\n"}},
       "GET",
       false},
  };
  for (const Case& c : cases) {
    testing_support::FakeUpstream upstream;
    upstream.respond(c.reply);
    Call call;
    call.method = c.method;
    auto got = run_calls(keep_alive(), upstream.base_url(), {call, call, call});
    for (const CallOutcome& outcome : got) {
      EXPECT_EQ(outcome.error, "") << c.name;
      EXPECT_EQ(outcome.idle, c.kept ? 1u : 0u) << c.name;
    }
    EXPECT_EQ(upstream.connection_count(), c.kept ? 1u : 3u) << c.name;
    // HTTP/1.1 connections persist by default, so a pooling client has no need of this header.
    for (const auto& req : upstream.requests()) EXPECT_EQ(req.header("Connection"), "") << c.name;
  }
}

// A pooled connection keeps its read buffer and body block for the next exchange: each
// reply on it reads as its own after larger, smaller, chunked or compressed ones.
TEST(TransportPool, RepliesOnOneConnectionReadAsTheirOwn) {
  using testing_support::CannedResponse;
  // Builds n characters that cycle through 23 values: from 'a' they run to 'w', and index 23 is
  // 'a' again. As 23 does not divide any power of two, text shifted by a block of such a size
  // would not compare equal.
  auto text = [](std::size_t n, char first) {
    std::string s(n, first);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
    return s;
  };
  const std::vector<CannedResponse> replies = {
      {200, {{"X-N", "0"}}, "small"},
      {200, {{"X-N", "1"}}, text(100000, 'a')},  // body block and buffer above what is kept
      {200, {{"X-N", "2"}}, "tiny"},
      {200, {}, text(3000, 'b')},
      {200, {}, "xy"},
      {200, {}, text(100000, 'c'), false, true},  // chunked: pieces of unknown size
      {200, {}, "after chunks"},
      {200, {}, text(5000, 'd'), true},  // gzip
      {204, {}, ""},
      {200, {{"X-N", "9"}}, text(40, 'e')},
  };
  testing_support::FakeUpstream upstream;
  // Replies are chosen on the upstream's side while this thread is busy in run_calls, so the
  // counter is guarded.
  std::mutex mutex;
  std::size_t next = 0;
  upstream.respond([&](const testing_support::RecordedRequest&) {
    std::lock_guard lock(mutex);
    // Replies go out by order of arrival, so a request sent twice would shift the later ones and
    // fail their comparisons. The modulo keeps the index in range even then.
    return replies[next++ % replies.size()];
  });
  auto got = run_calls(keep_alive(), upstream.base_url(), std::vector<Call>(replies.size()));
  ASSERT_EQ(got.size(), replies.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].error, "") << i;
    EXPECT_EQ(got[i].body, replies[i].body) << i;
    EXPECT_EQ(got[i].idle, 1u) << i;
  }
  EXPECT_EQ(upstream.connection_count(), 1u);
}

// Requests to two upstreams in flight at once on one thread: each goes back to its own
// upstream's pool, so each upstream sees one connection however the calls interleave.
TEST(TransportPool, TwoUpstreamsOnOneThreadKeepTheirConnectionsApart) {
  testing_support::FakeUpstream a, b;
  a.respond(testing_support::CannedResponse{200, {}, "from a"});
  b.respond(testing_support::CannedResponse{200, {}, "from b"});
  const Transport transport = keep_alive();
  asio::io_context ioc;
  std::vector<std::string> bodies;
  // The address is taken by value so that the coroutine frame owns it across suspensions. The
  // captures live in the lambda object itself, which therefore has to exist until ioc.run()
  // returns.
  auto calls = [&](std::string address, int n) -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      Context ctx;
      OutgoingRequest req(ctx);
      req.url = *platform::url::parse(address);
      auto res = co_await round_trip(transport, req);
      if (!res) {
        // Errors go into the same list, so the total stays at 40 and a failure shows up in the
        // counts per upstream.
        bodies.push_back(res.error().message());
        continue;
      }
      auto body = co_await res->read_body();
      bodies.push_back(body ? *body : body.error().message());
    }
  };
  // Both loops run on the one thread inside run() and change places only where they suspend, so
  // bodies needs no lock.
  asio::co_spawn(ioc, calls(a.base_url(), 20), asio::detached);
  asio::co_spawn(ioc, calls(b.base_url(), 20), asio::detached);
  ioc.run();
  ASSERT_EQ(bodies.size(), 40u);
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "from a"), 20);
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "from b"), 20);
  EXPECT_EQ(a.connection_count(), 1u);
  EXPECT_EQ(b.connection_count(), 1u);
}

// Without pooling, three requests take three connections, and each request announces the close so
// that the upstream does not hold its end open.
TEST(TransportPool, OffOpensAConnectionPerRequestAndSaysSo) {
  testing_support::FakeUpstream upstream;
  auto got = run_calls(Transport{}, upstream.base_url(), {Call{}, Call{}, Call{}});
  for (const CallOutcome& outcome : got) EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(upstream.connection_count(), 3u);
  for (const auto& req : upstream.requests()) EXPECT_EQ(req.header("Connection"), "close");
}

TEST(TransportPool, TellsItsObserverOfExchangesAndConnections) {
  testing_support::FakeUpstream upstream;
  upstream.respond(testing_support::CannedResponse{204, {}, ""});
  // The callbacks write here by reference, so it is declared before the events and the transport
  // that hold them. It adds up over both run_calls below.
  struct Heard {
    std::vector<std::string> exchanges;  // the status, or the error's kind
    int opened = 0, reused = 0, resumed = 0;
  } heard;
  auto events = std::make_shared<TransportEvents>();
  events->exchange = [&](unsigned status, const platform::Error& error,
                         std::chrono::steady_clock::duration) {
    // A status of 0 means the exchange ended without a reply, and the kind of the error is
    // recorded in its place.
    heard.exchanges.push_back(status ? std::to_string(status) : std::string(error_kind(error)));
  };
  events->opened = [&](bool resumed) {
    ++heard.opened;
    heard.resumed += resumed;
  };
  events->reused = [&] { ++heard.reused; };
  Transport transport;
  transport.pool.keep_alive = true;
  transport.events = events;
  run_calls(transport, upstream.base_url(), {Call{}, Call{}, Call{}});
  // The port was found free, so connecting to it is expected to be refused. That counts as an
  // exchange, recorded as "connect", but not as an opened connection.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
  run_calls(transport, refused, {Call{}});
  EXPECT_EQ(heard.exchanges, (std::vector<std::string>{"204", "204", "204", "connect"}));
  // The first of the three calls opens the connection and the other two reuse it; the refused one
  // adds to neither count.
  EXPECT_EQ(heard.opened, 1);
  EXPECT_EQ(heard.reused, 2);
  EXPECT_EQ(heard.resumed, 0);
}

TEST(TransportPool, AnAbandonedReplyNeverReachesTheNextRequest) {
  testing_support::FakeUpstream upstream;
  upstream.respond([](const testing_support::RecordedRequest& req) {
    // The body repeats the request's target, so a reply shows which request it belongs to.
    testing_support::CannedResponse reply{200, {}, req.target};
    if (req.target == "/big") reply.body = std::string(1 << 20, 'x'), reply.chunked = true;
    return reply;
  });
  std::string base = "http://127.0.0.1:" + std::to_string(upstream.port());
  Call big;
  // Stops after the first piece of a body of 1 MiB, leaving the rest unread on the connection.
  big.read_limit = 1;
  auto got = run_calls(keep_alive(), base + "/big", {big});
  EXPECT_EQ(got[0].idle, 0u);
  // In one pool: the abandoned reply's connection is closed, the next request opens its own.
  std::vector<CallOutcome> both;
  {
    asio::io_context ioc;
    Transport transport = keep_alive();
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          // The reply is destroyed at the end of each pass, so the connection of /big is already
          // dealt with when /small asks for one.
          for (std::string target : {"/big", "/small"}) {
            Context ctx;
            OutgoingRequest req(ctx);
            req.url = *platform::url::parse(base + target);
            auto res = co_await round_trip(transport, req);
            CallOutcome& outcome = both.emplace_back();
            if (!res) {
              outcome.error = res.error().message();
              continue;
            }
            auto piece = co_await res->body.read_some();
            if (piece)
              outcome.body =
                  target == "/big" ? std::string(piece->substr(0, 1)) : std::string(*piece);
          }
        },
        asio::detached);
    ioc.run();
  }
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].error, "");
  // Leftover bytes of the large reply would appear here as chunk data or a run of 'x'.
  EXPECT_EQ(both[1].body, "/small");
}

TEST(TransportPool, AnUpstreamThatDropsIdleConnectionsLosesNoRequestAndGetsNoneTwice) {
  testing_support::FakeUpstream upstream;
  testing_support::CannedResponse reply{200, {}, "done"};
  // The upstream ends the connection after every reply, so whatever the pool may still hold from
  // the previous call is dead.
  reply.close_after = true;
  upstream.respond(reply);
  std::vector<Call> calls(3);
  calls[1].method = "POST";
  calls[1].body = R"({"a":1})";
  calls[2].method = "DELETE";
  // Call i waits until i connections have ended, one for each earlier call: the DELETE, at i = 2,
  // starts only after those of the GET and the POST are closed. This keeps the outcome from
  // depending on a race with the close.
  for (std::size_t i = 1; i < calls.size(); ++i)
    calls[i].before = [&upstream, i] { wait_for_closed(upstream, i); };
  auto got = run_calls(keep_alive(), upstream.base_url(), calls);
  for (const CallOutcome& outcome : got) {
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.body, "done");
  }
  auto requests = upstream.requests();
  // Exactly three requests: fewer would mean one was lost, more that one was sent twice. The POST
  // matters most here, as repeating it could repeat its effect.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, R"({"a":1})");
  EXPECT_EQ(requests[2].method, "DELETE");
}

// The pooled connection takes the request and closes without a reply: only a request the
// upstream may see twice, with its body at hand, goes again on a new connection.
TEST(TransportPool, SendsAgainOnlyWhatMaySafelyBeSeenTwice) {
  struct Case {
    const char* name;
    Call call;
    // A repeated GET counts 2, the dropped attempt and the one on the new connection; a POST
    // counts 1 because it is not repeated.
    int received;  // by the upstream, the dropped one included
    // A PUT may be repeated, but a streamed one has used up its reader. A POST is not repeated
    // even without a body, since its method alone rules that out.
    std::string error;
  } cases[] = {
      {"GET", {"GET"}, 2, ""},
      {"DELETE", {"DELETE"}, 2, ""},
      {"PUT with a body", {"PUT", "body"}, 2, ""},
      {"PUT with a streamed body",
       {"PUT", "body", true},
       1,
       "upstream closed the connection without a reply"},
      {"POST", {"POST", "body"}, 1, "upstream closed the connection without a reply"},
      {"POST without a body", {"POST"}, 1, "upstream closed the connection without a reply"},
  };
  for (const Case& c : cases) {
    testing_support::FakeUpstream upstream;
    // The second request on a connection is dropped.
    auto seen = std::make_shared<std::map<std::size_t, int>>();
    upstream.respond([seen](const testing_support::RecordedRequest& req) {
      testing_support::CannedResponse reply{200, {}, "ok"};
      // Counted per connection: the first request on it is answered and the second dropped. A
      // repeated request arrives as the first on a new connection and so gets its reply.
      reply.drop = ++(*seen)[req.connection] == 2;
      return reply;
    });
    // The plain GET goes first to put a connection in the pool, which makes the call under test
    // the second request on it.
    auto got = run_calls(keep_alive(), upstream.base_url(), {Call{}, c.call});
    EXPECT_EQ(got[0].error, "") << c.name;
    EXPECT_EQ(got[1].error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(got[1].body, "ok") << c.name;
    }
    auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), 1u + c.received) << c.name;
    // Starts at 1 to skip that opening GET; each arrival of the tested call has to carry its full
    // method and body.
    for (std::size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].method, c.call.method) << c.name;
      EXPECT_EQ(requests[i].body, c.call.body) << c.name;
    }
  }
}

TEST(TransportPool, NewTlsConnectionsResumeTheSession) {
  PemPair ca = testing_support::make_ca("upstream ca");
  PemPair server = testing_support::make_leaf(ca, "upstream", {"upstream.test"}, {"127.0.0.1"});
  // Both protocol versions are tried because they hand over sessions differently: TLS 1.2 during
  // the handshake, TLS 1.3 in messages after it.
  for (bool tls12 : {false, true}) {
    testing_support::FakeUpstream::Options options;
    options.tls = true;
    options.server = server;
    options.tls12 = tls12;
    testing_support::FakeUpstream upstream(options);
    // Each reply closes its connection, so each request opens a new one.
    upstream.respond(testing_support::CannedResponse{200, {{"Connection", "close"}}, "ok"});
    // Made anew for each version and shared by its three calls, so the first connection has no
    // session to resume and the later two do.
    auto tls = client_context(ca, nullptr);
    auto got = run_calls(keep_alive(tls), upstream.base_url(), {Call{}, Call{}, Call{}});
    for (const CallOutcome& outcome : got) EXPECT_EQ(outcome.error, "") << tls12;
    auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].resumed) << tls12;
    EXPECT_TRUE(requests[1].resumed) << tls12;
    EXPECT_TRUE(requests[2].resumed) << tls12;
  }
}

}  // namespace

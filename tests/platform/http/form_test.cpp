// Form parsing as Go's Request.ParseForm does it, and the proxy's re-encoding of queries
// that a parsed form shows to need repair.
#include <gtest/gtest.h>

#include "platform/http/form.h"
#include "platform/http/reverse_proxy.h"
#include "tests/platform/http/wire.h"

namespace {
namespace asio = boost::asio;
using namespace platform::http;
using http_test::Reply;
using http_test::TestServer;

// Runs form parsing and query forwarding over real loopback connections and compares the text that
// comes out. In the first test a handler parses the request's form and replies with the error,
// both value sets, one looked-up value and the start of the body, all in one string. In the
// second, a proxy sits between the client and a fake upstream, and the request targets recorded by
// the upstream are the result.
std::string show(const std::optional<platform::url::Values>& values) {
  // An unset form prints as "none", which keeps it apart from a form that is set but has no values
  // and so prints as nothing.
  return values ? values->encode() : "none";
}

// Parses the form, then reports it and the body that is still there to be forwarded.
TestServer form_server() {
  return TestServer([](IncomingRequest& req, ResponseWriter& w) -> asio::awaitable<void> {
    platform::Error err = co_await parse_form(req);
    std::string ip = co_await form_value(req, "ip");
    // Read after parsing on purpose: the expected replies hold the body, so parse_form must leave
    // it readable.
    auto body = co_await req.read_body();
    std::string text = "err=" + (err ? err.message() : std::string()) + "|form=" + show(req.form) +
                       "|post=" + show(req.post_form) + "|ip=" + ip +
                       "|body=" + (body ? body->substr(0, 40) : "?");
    co_await w.write(text);
  });
}

std::string post(const std::string& method, const std::string& target,
                 const std::string& content_type, const std::string& body) {
  return method + " " + target + " HTTP/1.1\r\nHost: h\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Form, ParsesQueryAndBodyLikeGo) {
  const std::string form = "application/x-www-form-urlencoded";
  // One byte over the limit, the smallest body that has to be refused.
  const std::string big(max_form_size + 1, 'a');
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  } cases[] = {
      {"body values come first", post("POST", "/?ip=2.2.2.2&q=1", form, "ip=1.1.1.1&b=x+y"),
       "err=|form=b=x+y&ip=1.1.1.1&ip=2.2.2.2&q=1|post=b=x+y&ip=1.1.1.1|ip=1.1.1.1"
       "|body=ip=1.1.1.1&b=x+y"},
      {"query only", post("PUT", "/?ip=2.2.2.2", form, "a=1"),
       "err=|form=a=1&ip=2.2.2.2|post=a=1|ip=2.2.2.2|body=a=1"},
      {"charset parameter", post("PATCH", "/", form + "; charset=utf-8", "ip=3"),
       "err=|form=ip=3|post=ip=3|ip=3|body=ip=3"},
      {"semicolon in body", post("POST", "/", form, "a=1;b=2&ip=4"),
       "err=invalid semicolon separator in query|form=ip=4|post=ip=4|ip=4|body=a=1;b=2&ip=4"},
      {"semicolon in query", post("POST", "/?a=1;b=2", form, "ip=5"),
       "err=invalid semicolon separator in query|form=ip=5|post=ip=5|ip=5|body=ip=5"},
      {"bad escape", post("POST", "/", form, "a=%zz&ip=6"),
       "err=invalid URL escape \"%zz\"|form=ip=6|post=ip=6|ip=6|body=a=%zz&ip=6"},
      {"JSON body is not a form", post("POST", "/?ip=7", "application/json", "{\"ip\":1}"),
       "err=|form=ip=7|post=|ip=7|body={\"ip\":1}"},
      {"GET body is not a form", post("GET", "/", form, "ip=8"), "err=|form=|post=|ip=|body=ip=8"},
      {"too large", post("POST", "/", form, big),
       "err=http: POST too large|form=|post=|ip=|body=" + big.substr(0, 40)},
  };
  TestServer server = form_server();
  for (const Case& c : cases) {
    auto client = http_test::connect_to(server.port());
    ASSERT_TRUE(client->send(c.request)) << c.name;
    Reply got;
    ASSERT_TRUE(client->read_reply(got)) << c.name;
    EXPECT_EQ(got.body(), c.reply) << c.name;
  }
}

// Go's proxy re-encodes a query only when the form was parsed and the raw query holds
// something its parser had to skip or repair.
TEST(Form, ProxyReencodesQueriesOfParsedForms) {
  // With parsing, "x=%zz&a=%41" loses its bad pair and %41 is decoded, leaving "a=A"; when no pair
  // survives, the question mark goes too. The first row keeps b before a, which shows that a
  // well-formed query is passed on without being re-encoded, as encoding would sort the names.
  struct Case {
    const char* target;
    bool parse;
    const char* upstream_target;
  } cases[] = {
      {"/p?b=2&a=1", true, "/p?b=2&a=1"},
      {"/p?b=2;c=3&a=1", true, "/p?a=1"},
      {"/p?x=%zz&a=%41", true, "/p?a=A"},
      {"/p?b=2;c=3&a=1", false, "/p?b=2;c=3&a=1"},
      {"/p?a=%4", true, "/p"},
  };
  http_test::FakeUpstream upstream([](http_test::Wire& wire, const http_test::Request&) {
    wire.send("HTTP/1.1 204 No Content\r\n\r\n");
  });
  // Declared before the server, whose handler holds a reference to it, so it is destroyed after
  // the server.
  ReverseProxy proxy;
  int port = upstream.port();
  proxy.rewrite = [port](OutgoingRequest& out) -> asio::awaitable<void> {
    out.url.scheme = "http";
    out.url.host = "127.0.0.1:" + std::to_string(port);
    co_return;
  };
  TestServer server([&proxy](IncomingRequest& in, ResponseWriter& w) -> asio::awaitable<void> {
    // The parse error is dropped because rows with malformed queries must still be forwarded.
    if (in.header()["X-Parse"] == "yes") (void)co_await parse_form(in);
    co_await proxy.serve(in, w);
  });
  for (const Case& c : cases) {
    auto client = http_test::connect_to(server.port());
    ASSERT_TRUE(client->send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\nX-Parse: " +
                             (c.parse ? "yes" : "no") + "\r\n\r\n"));
    Reply got;
    ASSERT_TRUE(client->read_reply(got)) << c.target;
  }
  auto seen = upstream.requests();
  // Each reply is read before the next request is sent, so requests arrive in table order and
  // index i matches its row; the size check guards that indexing.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].target(), cases[i].upstream_target) << cases[i].target;
  }
}

}  // namespace

// URL methods on built values: the escaped path chosen from raw_path, set_path, request
// targets, host splitting and serialisation of hand-made URLs.
#include <gtest/gtest.h>

#include "platform/url/url.h"
#include "tests/platform/url/print.h"

namespace platform::url {
namespace {

// Runs tables of inputs through URL's methods and compares the results with exact text. Some tests
// fill the fields by hand, which allows combinations that disagree, such as a raw_path that does
// not encode path; others start from parse. The path field holds decoded text and raw_path an
// optional escaped spelling of it, so the methods have to decide at each use whether that spelling
// still applies. The last tests check that serialising and parsing again gives an equal URL, and
// that query skips pairs it cannot decode.
TEST(URL, EscapedPathUsesRawPathOnlyWhenItEncodesPath) {
  struct Case {
    std::string_view path, raw_path, want;
  };
  // A raw form may leave bytes bare that the default escaping would encode: '!' stays as it is in
  // a valid raw_path, but becomes %21 when raw_path is empty.
  const Case cases[] = {
      {"/a/b", "/a%2Fb", "/a%2Fb"},   // valid raw form kept
      {"/a/b", "/a%2fb", "/a%2fb"},   // lower-case hex is valid too
      {"/A", "/%41", "/%41"},         // needless escape kept
      {"/a/b", "/a%2Fc", "/a/b"},     // decodes to another path
      {"/a b", "/a b", "/a%20b"},     // holds a byte that must be escaped
      {"/a%zz", "/a%zz", "/a%25zz"},  // does not decode
      {"/a?b", "", "/a%3Fb"},
      {"/\xC3\xA9", "", "/%C3%A9"},
      {"/!$&'()*+,;=:@[]", "/!$&'()*+,;=:@[]", "/!$&'()*+,;=:@[]"},
      {"/!", "", "/%21"},
      {"*", "", "*"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "path " << quoted(c.path) << " raw " << quoted(c.raw_path));
    URL u{.path = std::string(c.path), .raw_path = std::string(c.raw_path)};
    EXPECT_EQ(u.escaped_path(), c.want);
  }
}

TEST(URL, SetPathKeepsRawFormOnlyWhenItDiffersFromDefault) {
  struct Case {
    std::string_view escaped, path, raw_path;
  };
  const Case cases[] = {
      {"/a%2Fb", "/a/b", "/a%2Fb"},
      {"/a%20b", "/a b", ""},
      {"/%41", "/A", "/%41"},
      {"/a b", "/a b", "/a b"},
      {"/plain/path", "/plain/path", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoted(c.escaped));
    // Starting from a non-empty raw_path shows that set_path clears it. For "/a%20b" the decoded
    // "/a b" escapes back to the same text, so raw_path ends empty; "/%41" would come back as
    // "/A", so its spelling is kept.
    URL u{.path = "/old", .raw_path = "/o%6Cd"};
    ASSERT_TRUE(u.set_path(c.escaped));
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.raw_path, c.raw_path);
  }

  // A failed call must change neither field, or path and raw_path would describe different paths.
  URL u{.path = "/old", .raw_path = "/o%6Cd"};
  auto r = u.set_path("/a%zz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(u.path, "/old");
  EXPECT_EQ(u.raw_path, "/o%6Cd");
}

TEST(URL, RequestUri) {
  struct Case {
    std::string_view input, want;
  };
  const Case cases[] = {
      {"http://h", "/"},
      {"http://h/a%2Fb?x=1", "/a%2Fb?x=1"},
      {"http://h/a b", "/a%20b"},
      {"http://h/p?", "/p?"},
      {"mailto:x@y?subject=hi", "x@y?subject=hi"},
      {"*", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = parse(c.input);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->request_uri(), c.want);
  }
  // An opaque that looks like an authority needs its scheme to be read back as such.
  EXPECT_EQ((URL{.scheme = "http", .opaque = "//h/p"}).request_uri(), "http://h/p");
}

TEST(URL, HostnameAndPort) {
  struct Case {
    std::string_view host, hostname, port;
  };
  // A suffix counts as a port only when it is empty or numeric, so "a:b" stays whole as the
  // hostname. Colons inside brackets do not split, and the brackets are dropped.
  const Case cases[] = {
      {"host:8080", "host", "8080"},
      {"host", "host", ""},
      {"host:", "host", ""},
      {"[::1]:80", "::1", "80"},
      {"[::1]", "::1", ""},
      {"[fe80::1%en0]", "fe80::1%en0", ""},
      {"a:b", "a:b", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    URL u{.host = std::string(c.host)};
    EXPECT_EQ(u.hostname(), c.hostname);
    EXPECT_EQ(u.port(), c.port);
  }
}

TEST(URL, StringOfBuiltUrls) {
  struct Case {
    URL u;
    std::string_view want;
  };
  // A relative path with a colon in its first segment gets "./" in front, because "a:b/c" would
  // read back as scheme "a"; in "a/b:c" a slash comes first, so nothing is added.
  const Case cases[] = {
      {{.scheme = "http", .host = "h", .path = "p"}, "http://h/p"},
      {{.host = "h", .path = "p"}, "//h/p"},
      {{.scheme = "http", .path = "/p", .omit_host = true}, "http:/p"},
      {{.scheme = "http", .path = "/p"}, "http:///p"},
      {{.scheme = "http", .user = Userinfo{.username = "a:b"}, .host = "h"}, "http://a%3Ab@h"},
      {{.path = "a:b/c"}, "./a:b/c"},
      {{.path = "a/b:c"}, "a/b:c"},
      {{.scheme = "http", .host = "h", .path = "/a?b#c"}, "http://h/a%3Fb%23c"},
      {{.path = "/", .raw_query = "a=1", .fragment = "x y'!"}, "/?a=1#x%20y%27!"},
      {{.path = "/", .fragment = "a/b", .raw_fragment = "a%2Fb"}, "/#a%2Fb"},
      {{.path = "/", .fragment = "a/b", .raw_fragment = "bogus"}, "/#a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.u));
    EXPECT_EQ(c.u.string(), c.want);
  }
}

TEST(URL, StringReparsesToTheSameUrl) {
  const std::string_view inputs[] = {
      "https://u:p%40ss@[fe80::1%25en0]:8443/a%2Fb/c%20d;x?k=v&k2=%26#f%20g",
      "mailto:/x@y",
      "//h/p?",
      "a%3Ab/c",
      "http:opaque?q",
  };
  for (const auto input : inputs) {
    SCOPED_TRACE(input);
    auto u = parse(input);
    ASSERT_TRUE(u) << u.error().message();
    auto again = parse(u->string());
    ASSERT_TRUE(again) << again.error().message();
    // Compares parsed URLs, not strings, so a different spelling would pass if it reads back as
    // the same URL.
    EXPECT_EQ(*again, *u);
  }
}

TEST(URL, QueryParsesRawQueryIgnoringErrors) {
  // Two pairs are dropped, "a=%zz" for its escape and "c;d" for its semicolon, which leaves "1"
  // and "x y" under "a".
  URL u{.raw_query = "b=2&a=1&a=%zz&a=x+y&c;d"};
  const Values q = u.query();
  EXPECT_EQ(q.get("b"), "2");
  ASSERT_EQ(q.all("a").size(), 2u);
  EXPECT_EQ(q.all("a")[1], "x y");
  EXPECT_FALSE(q.has("c"));
}

}  // namespace
}  // namespace platform::url

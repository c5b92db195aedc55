// parse and parse_request_uri: the fields of every shape of reference, each malformed class
// with Go's error text, and serialisation back to the input.
#include <gtest/gtest.h>

#include <string>

#include "platform/url/error.h"
#include "platform/url/url.h"
#include "tests/platform/url/print.h"

namespace platform::url {
namespace {

struct ParseCase {
  std::string_view input;
  URL want;
  std::string_view round_trip;  // string() of the result; empty means the input itself
};

Userinfo user(std::string name) { return Userinfo{.username = std::move(name)}; }
Userinfo user(std::string name, std::string password) {
  return Userinfo{
      .username = std::move(name), .password = std::move(password), .password_set = true};
}

const ParseCase kValid[] = {
    {"http://www.google.com", {.scheme = "http", .host = "www.google.com"}, {}},
    {"http://www.google.com/", {.scheme = "http", .host = "www.google.com", .path = "/"}, {}},
    {"HTTP://www.google.com/",
     {.scheme = "http", .host = "www.google.com", .path = "/"},
     "http://www.google.com/"},
    // An escape the default escaping would not produce is kept in raw_path.
    {"http://www.google.com/file%20one%26two",
     {.scheme = "http",
      .host = "www.google.com",
      .path = "/file one&two",
      .raw_path = "/file%20one%26two"},
     {}},
    {"http://example.com/a%2Fb",
     {.scheme = "http", .host = "example.com", .path = "/a/b", .raw_path = "/a%2Fb"},
     {}},
    {"http://example.com/a%20b", {.scheme = "http", .host = "example.com", .path = "/a b"}, {}},
    {"http://example.com/%41",
     {.scheme = "http", .host = "example.com", .path = "/A", .raw_path = "/%41"},
     {}},
    // Sub-delimiters and brackets are valid in a raw path although escaping would change them.
    {"http://host/!$&'()*+,;=:@[]",
     {.scheme = "http", .host = "host", .path = "/!$&'()*+,;=:@[]", .raw_path = "/!$&'()*+,;=:@[]"},
     {}},
    // A space parses (it is no control byte) but is escaped on output.
    {"http://h/a b",
     {.scheme = "http", .host = "h", .path = "/a b", .raw_path = "/a b"},
     "http://h/a%20b"},
    {"http://www.google.com/?",
     {.scheme = "http", .host = "www.google.com", .path = "/", .force_query = true},
     {}},
    {"http://www.google.com/?foo=bar?",
     {.scheme = "http", .host = "www.google.com", .path = "/", .raw_query = "foo=bar?"},
     {}},
    {"http://www.google.com/a%20b?q=c+d",
     {.scheme = "http", .host = "www.google.com", .path = "/a b", .raw_query = "q=c+d"},
     {}},
    {"http://www.google.com/?q=go+language#foo&bar",
     {.scheme = "http",
      .host = "www.google.com",
      .path = "/",
      .raw_query = "q=go+language",
      .fragment = "foo&bar"},
     {}},
    {"http://www.google.com/#file%20one%26two",
     {.scheme = "http",
      .host = "www.google.com",
      .path = "/",
      .fragment = "file one&two",
      .raw_fragment = "file%20one%26two"},
     {}},
    // The fragment is cut off before the control-byte check, as Go does.
    {"/a#b\x01", {.path = "/a", .fragment = "b\x01", .raw_fragment = "b\x01"}, "/a#b%01"},
    {"/a#", {.path = "/a"}, "/a"},
    {"ftp://john%20doe@www.google.com/",
     {.scheme = "ftp", .user = user("john doe"), .host = "www.google.com", .path = "/"},
     {}},
    {"http://user:password@google.com",
     {.scheme = "http", .user = user("user", "password"), .host = "google.com"},
     {}},
    {"http://user:@google.com",
     {.scheme = "http", .user = user("user", ""), .host = "google.com"},
     {}},
    // The last '@' ends the userinfo; the first ':' ends the user name.
    {"http://j@ne:p@ss@google.com/p@th?q=@go",
     {.scheme = "http",
      .user = user("j@ne", "p@ss"),
      .host = "google.com",
      .path = "/p@th",
      .raw_query = "q=@go"},
     "http://j%40ne:p%40ss@google.com/p@th?q=@go"},
    {"http://%3Fam:pa%3Fsword@google.com",
     {.scheme = "http", .user = user("?am", "pa?sword"), .host = "google.com"},
     {}},
    {"http:www.google.com/?q=go+language",
     {.scheme = "http", .opaque = "www.google.com/", .raw_query = "q=go+language"},
     {}},
    {"mailto:webmaster@golang.org", {.scheme = "mailto", .opaque = "webmaster@golang.org"}, {}},
    {"mailto:/webmaster@golang.org",
     {.scheme = "mailto", .path = "/webmaster@golang.org", .omit_host = true},
     {}},
    {"http:", {.scheme = "http"}, {}},
    {"file:///home/adg/rabbits", {.scheme = "file", .path = "/home/adg/rabbits"}, {}},
    {"http://192.168.0.1:8080/", {.scheme = "http", .host = "192.168.0.1:8080", .path = "/"}, {}},
    {"http://example.com:/", {.scheme = "http", .host = "example.com:", .path = "/"}, {}},
    // Only the text after the last ':' is checked as a port.
    {"http://host:80:80/", {.scheme = "http", .host = "host:80:80", .path = "/"}, {}},
    {"http://[fe80::1]:8080/", {.scheme = "http", .host = "[fe80::1]:8080", .path = "/"}, {}},
    {"http://[::ffff:1.2.3.4]/", {.scheme = "http", .host = "[::ffff:1.2.3.4]", .path = "/"}, {}},
    // "%25" starts the zone, which may escape any byte a host could hold.
    {"http://[fe80::1%25en0]/", {.scheme = "http", .host = "[fe80::1%en0]", .path = "/"}, {}},
    {"http://[fe80::1%25%65%6e%301-._~]/",
     {.scheme = "http", .host = "[fe80::1%en01-._~]", .path = "/"},
     "http://[fe80::1%25en01-._~]/"},
    {"http://%C3%A9.example/",
     {.scheme = "http", .host = "\xC3\xA9.example", .path = "/"},
     "http://%C3%A9.example/"},
    {"//foo", {.host = "foo"}, {}},
    {"//user@foo/path?a=b",
     {.user = user("user"), .host = "foo", .path = "/path", .raw_query = "a=b"},
     {}},
    {"///threeslashes", {.path = "///threeslashes"}, {}},
    {"/foo?query=http://bad", {.path = "/foo", .raw_query = "query=http://bad"}, {}},
    {"a/b/c", {.path = "a/b/c"}, {}},
    {"a/b:c", {.path = "a/b:c"}, {}},
    {"./a:b", {.path = "./a:b"}, {}},
    {"?q=1", {.raw_query = "q=1"}, {}},
    {"#frag", {.fragment = "frag"}, {}},
    {"*", {.path = "*"}, {}},
    {"", {}, {}},
};

TEST(Parse, ValidReferences) {
  for (const auto& c : kValid) {
    SCOPED_TRACE(testing::Message() << "input " << quoted(c.input));
    auto u = parse(c.input);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(*u, c.want);
    EXPECT_EQ(u->string(), c.round_trip.empty() ? c.input : c.round_trip);
  }
}

struct ErrorCase {
  std::string_view input;
  std::string_view message;
  errc code;
};

const ErrorCase kMalformed[] = {
    {"%zz", R"(parse "%zz": invalid URL escape "%zz")", errc::invalid_escape},
    {"/a%4", R"(parse "/a%4": invalid URL escape "%4")", errc::invalid_escape},
    {"/a%%41", R"(parse "/a%%41": invalid URL escape "%%4")", errc::invalid_escape},
    // The quoted input is the part before '#' unless the fragment is what failed.
    {"%zz#frag", R"(parse "%zz": invalid URL escape "%zz")", errc::invalid_escape},
    {"/a#%zz", R"(parse "/a#%zz": invalid URL escape "%zz")", errc::invalid_escape},
    {"a\x7f", R"(parse "a\x7f": net/url: invalid control character in URL)",
     errc::control_character},
    {"http://foo\nbar/", R"(parse "http://foo\nbar/": net/url: invalid control character in URL)",
     errc::control_character},
    {":foo", R"(parse ":foo": missing protocol scheme)", errc::missing_scheme},
    {"cache_object:foo/bar",
     R"(parse "cache_object:foo/bar": first path segment in URL cannot contain colon)",
     errc::colon_in_first_segment},
    {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)",
     errc::colon_in_first_segment},
    {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)",
     errc::invalid_port},
    {"http://[::1]:namedport",
     R"(parse "http://[::1]:namedport": invalid port ":namedport" after host)", errc::invalid_port},
    {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)",
     errc::invalid_port},
    {"http://[fe80::1/", R"(parse "http://[fe80::1/": missing ']' in host)", errc::missing_bracket},
    {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)",
     errc::invalid_host_character},
    {"http://h\xC3\xA9 x/", "parse \"http://h\xC3\xA9 x/\": invalid character \" \" in host name",
     errc::invalid_host_character},
    // Hosts may escape only non-ASCII bytes.
    {"http://%41:8080/", R"(parse "http://%41:8080/": invalid URL escape "%41")",
     errc::invalid_escape},
    {"http://[fe80::1%25en0%0a]/",
     R"(parse "http://[fe80::1%25en0%0a]/": invalid URL escape "%0a")", errc::invalid_escape},
    {"http://us<er@host/", R"(parse "http://us<er@host/": net/url: invalid userinfo)",
     errc::invalid_userinfo},
    {"http://us%zz@host/", R"(parse "http://us%zz@host/": invalid URL escape "%zz")",
     errc::invalid_escape},
    // Only IPv6 addresses may stand in brackets.
    {"http://[abc]/",
     R"(parse "http://[abc]/": invalid host: ParseAddr("abc"): unable to parse IP)",
     errc::invalid_ip_literal},
    {"http://[1.2.3.4]/", R"(parse "http://[1.2.3.4]/": invalid IP-literal)",
     errc::invalid_ip_literal},
    {"http://[1.2.3.256]/",
     R"(parse "http://[1.2.3.256]/": invalid host: ParseAddr("1.2.3.256"): IPv4 field has value >255)",
     errc::invalid_ip_literal},
    {"http://[fe80::1::2]/",
     R"(parse "http://[fe80::1::2]/": invalid host: ParseAddr("fe80::1::2"): multiple :: in address (at ":2"))",
     errc::invalid_ip_literal},
    {"http://[12345::1]/",
     R"(parse "http://[12345::1]/": invalid host: ParseAddr("12345::1"): each group must have 4 or less digits (at "12345::1"))",
     errc::invalid_ip_literal},
    {"http://[:1]/",
     R"(parse "http://[:1]/": invalid host: ParseAddr(":1"): each colon-separated field must have at least one digit (at ":1"))",
     errc::invalid_ip_literal},
    {"http://[1:2]/",
     R"(parse "http://[1:2]/": invalid host: ParseAddr("1:2"): address string too short)",
     errc::invalid_ip_literal},
    {"http://[1:2:3:4:5:6:7:8:9]/",
     R"(parse "http://[1:2:3:4:5:6:7:8:9]/": invalid host: ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))",
     errc::invalid_ip_literal},
    {"http://[1:2:3:4:5:6:7::8]/",
     R"(parse "http://[1:2:3:4:5:6:7::8]/": invalid host: ParseAddr("1:2:3:4:5:6:7::8"): the :: must expand to at least one field of zeros)",
     errc::invalid_ip_literal},
    {"http://[::1.2.3]/",
     R"(parse "http://[::1.2.3]/": invalid host: ParseAddr("::1.2.3"): IPv4 address too short)",
     errc::invalid_ip_literal},
    {"http://[1::2:3.4.5.6:7]/",
     R"(parse "http://[1::2:3.4.5.6:7]/": invalid host: ParseAddr("1::2:3.4.5.6:7"): unexpected character (at ":7"))",
     errc::invalid_ip_literal},
};

TEST(Parse, MalformedReferences) {
  for (const auto& c : kMalformed) {
    SCOPED_TRACE(testing::Message() << "input " << quoted(c.input));
    auto u = parse(c.input);
    ASSERT_FALSE(u) << "parsed as " << testing::PrintToString(*u);
    EXPECT_EQ(u.error().message(), c.message);
    EXPECT_EQ(u.error().code(), make_error_code(c.code));
  }
}

TEST(ParseRequestUri, Targets) {
  const ParseCase cases[] = {
      {"*", {.path = "*"}, {}},
      {"/v1.0/device?x=1", {.path = "/v1.0/device", .raw_query = "x=1"}, {}},
      {"http://h:8080/p?q",
       {.scheme = "http", .host = "h:8080", .path = "/p", .raw_query = "q"},
       {}},
      // No authority without a scheme: "//" begins the path.
      {"//foo/bar", {.path = "//foo/bar"}, {}},
      // No fragment on a request line: '#' is part of the path.
      {"/a#b", {.path = "/a#b", .raw_path = "/a#b"}, "/a%23b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "input " << quoted(c.input));
    auto u = parse_request_uri(c.input);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(*u, c.want);
    EXPECT_EQ(u->string(), c.round_trip.empty() ? c.input : c.round_trip);
  }
}

TEST(ParseRequestUri, Rejects) {
  const ErrorCase cases[] = {
      {"", R"(parse "": empty url)", errc::empty_url},
      {"foo", R"(parse "foo": invalid URI for request)", errc::invalid_request_uri},
      {"?q=1", R"(parse "?q=1": invalid URI for request)", errc::invalid_request_uri},
      {"/a%zz", R"(parse "/a%zz": invalid URL escape "%zz")", errc::invalid_escape},
      {"/a\tb", R"(parse "/a\tb": net/url: invalid control character in URL)",
       errc::control_character},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "input " << quoted(c.input));
    auto u = parse_request_uri(c.input);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), c.message);
    EXPECT_EQ(u.error().code(), make_error_code(c.code));
  }
}

}  // namespace
}  // namespace platform::url

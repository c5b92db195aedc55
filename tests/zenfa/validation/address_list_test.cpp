// Address lists from form fields (SeparateString, ClearString) and the host part and
// loopback test that the upstream address check applies to each address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/zenfa/upstream_address.h"
#include "internal/zenfa/utils.h"

namespace {

using List = std::vector<std::string>;

TEST(SeparateString, CleanSortedLists) {
  struct Case {
    std::string text;
    List want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"10.0.0.2, 10.0.0.1,10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
      // Byte order, not numeric; the trailing blank of the first field is cleared.
      {" 10.0.0.9 ,10.0.0.10", {"10.0.0.10", "10.0.0.9"}},
      {"a,,b", {"", "a", "b"}},
      {"b,", {"", "b"}},
      {"10.0.0.1\n127.0.0.1", {"10.0.0.1"}},
      {"\"10.0.0.1,10.0.0.2\"", {"10.0.0.1,10.0.0.2"}},
      {"\n\n10.0.0.3", {"10.0.0.3"}},
      // Fields that differ only in what ClearString removes become one.
      {"10.0.0.1,10.0.0.1\t,\"10.0.0.1\xc2\xa0\"", {"10.0.0.1"}},
  };
  for (const auto& c : cases) {
    auto got = zenfa::SeparateString(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(SeparateString, ReaderErrorsUnchanged) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.1,10.0\"0.2", "parse error on line 1, column 14: bare \" in non-quoted-field"},
      {"\"10.0.0.1", "parse error on line 1, column 10: extraneous or missing \" in quoted-field"},
      {"\n\n", "EOF"},
  };
  for (const auto& [text, message] : cases) {
    auto got = zenfa::SeparateString(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), message) << text;
  }
}

TEST(ClearString, TrimsThenKeepsPrintableAscii) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\t10.0.0.1\xc2\xa0", "10.0.0.1"},
      // The é goes after trimming, so the blank behind it stays.
      {"\xc3\xa9 10.0.0.1", " 10.0.0.1"},
      {"10.0.\x01"
       "0.1\x7f",
       "10.0.0.1"},
      {"10.0.\xff\xfe"
       "0.1",
       "10.0.0.1"},
      {"a b", "a b"},
      {"\xe2\x80\x83\xc2\x85 x \r\n", "x"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(zenfa::ClearString(text), want) << text;
}

TEST(UpstreamAddress, HostAndLoopback) {
  struct Case {
    std::string address, host;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"10.0.0.5:8080", "10.0.0.5", false},
      {"10.0.0.5", "10.0.0.5", false},
      {"127.0.0.1:80", "127.0.0.1", true},
      {"127.example", "127.example", true},
      {"127.", "127.", true},
      {"127", "127", false},
      {"1270.0.0.1", "1270.0.0.1", false},
      {"::1", "::1", true},
      {"[::1]:8080", "::1", true},
      {"[::1]", "::1", true},
      {"2001:db8::5", "2001:db8::5", false},
      {"[2001:db8::5]:443", "2001:db8::5", false},
      {"::1:8080", "::1:8080", false},
      {"[::1", "[::1", false},
      {"example.com:443", "example.com", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    std::string_view host = zenfa::UpstreamHost(c.address);
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(zenfa::IsLoopbackHost(host), c.loopback) << c.address;
  }
}

}  // namespace

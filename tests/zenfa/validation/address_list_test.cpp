// Address lists from form fields (SeparateString, ClearString), the host part and loopback
// test that the upstream address check applies to each address, the readings of an address
// that it refuses or looks up, and the content types whose addresses it checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/zenfa/request_payload.h"
#include "internal/zenfa/upstream_address.h"
#include "internal/zenfa/utils.h"
#include "platform/csv/reader.h"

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

// Lists long enough for many rounds of dropping duplicates while they are read come out as
// the reader's fields cleaned, sorted and without duplicates, the plain way of reading them.
TEST(SeparateString, LongListsAsTheirFieldsCleanedSortedAndDistinct) {
  auto plainly = [](std::string_view text) {
    auto fields = platform::csv::read_record(text, {.comma = ',', .trim_leading_space = true});
    List list;
    for (const std::string& field : *fields) list.push_back(zenfa::ClearString(field));
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
  };
  auto joined = [](std::size_t count, auto field_at) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + field_at(i);
    return text;
  };
  const std::string lists[] = {
      // Addresses that recur in no order, some with blanks, quotes or bytes that clean away.
      joined(60'000,
             [](std::size_t i) {
               std::string address = "10.0." + std::to_string(i * 7919 % 5'000);
               if (i % 3 == 0) address = " " + address + "\t";
               if (i % 11 == 0) address += "\x01";
               if (i % 7 == 0) address = "\"" + address + "\"";
               return address;
             }),
      joined(30'000, [](std::size_t i) { return std::to_string(900'000 - i); }),
      // Fields larger than a round's bytes, some alike.
      joined(12,
             [](std::size_t i) {
               return std::string(70'000, static_cast<char>('a' + i % 4)) + std::to_string(i % 5);
             }),
      // Fields that clean to nothing or to the same, and quoted ones over lines.
      joined(20'000,
             [](std::size_t i) {
               static const std::string fields[] = {"", " ", "\x7f", "\"a\r\nb\"", "\"a\nb\"", "x"};
               return fields[i % 6];
             }),
  };
  for (const std::string& text : lists) {
    auto got = zenfa::SeparateString(text);
    ASSERT_TRUE(got) << text.substr(0, 80) << ": " << got.error().message();
    EXPECT_EQ(*got, plainly(text)) << text.substr(0, 80);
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
    std::string_view host = zenfa::upstream_host(c.address);
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(zenfa::is_loopback_host(host), c.loopback) << c.address;
  }
}

// Every way round the plain test is refused; other addresses get the texts each cluster set
// is asked for, the host as sent first, so an address already in canonical form costs what it
// did before the readings (one lookup per set).
TEST(UpstreamAddress, Readings) {
  struct Case {
    std::string address;
    bool local;
    List ipv4, ipv6;  // looked up when not local
  };
  const std::vector<Case> cases = {
      // Names of this machine.
      {"localhost", true, {}, {}},
      {"LocalHost:8080", true, {}, {}},
      {"localhost.", true, {}, {}},
      {"api.LOCALHOST", true, {}, {}},
      // Unspecified addresses reach this machine too.
      {"0.0.0.0", true, {}, {}},
      {"0.0.0.0:80", true, {}, {}},
      {"0", true, {}, {}},
      {"::", true, {}, {}},
      {"[::]:80", true, {}, {}},
      // IPv6 spellings of loopback, bracketed or with a port or zone.
      {"0:0:0:0:0:0:0:1", true, {}, {}},
      {"0000::0001", true, {}, {}},
      {"[0:0:0:0:0:0:0:1]:8080", true, {}, {}},
      {"::1%lo", true, {}, {}},
      {"0:0:0:0:0:0:0:1:8080", true, {}, {}},
      {"::ffff:127.0.0.1", true, {}, {}},
      {"[::ffff:127.0.0.1]:80", true, {}, {}},
      {"::FFFF:7f00:1", true, {}, {}},
      {"::ffff:127.0.0.1:80", true, {}, {}},
      {"::ffff:0.0.0.0", true, {}, {}},
      // The inet_aton reading: one number, hex, octal, fewer parts.
      {"2130706433", true, {}, {}},
      {"0x7f000001", true, {}, {}},
      {"0x7f000001:80", true, {}, {}},
      {"0X7F.1", true, {}, {}},
      {"0177.0.0.1", true, {}, {}},
      {"0x7f.0.0x0.01", true, {}, {}},
      {"2130706433.", true, {}, {}},
      {"0x7f000001 trailing", true, {}, {}},
      // The decimal reading: inet_aton makes 0127 octal (87.0.0.1), others read 127.
      {"0127.0.0.1", true, {}, {}},
      {"00000000127.1", true, {}, {}},
      // Surrounding blanks, which readers of configuration drop.
      {" 127.0.0.1", true, {}, {}},
      {"\t[::1]:80 ", true, {}, {}},

      // Spellings of the cluster address 10.9.9.9 and of 2001:db8::5.
      {"010.9.9.9", false, {"010.9.9.9", "8.9.9.9", "10.9.9.9"}, {"010.9.9.9"}},
      {"010.9.9.9:80", false, {"010.9.9.9", "8.9.9.9", "10.9.9.9"}, {"010.9.9.9"}},
      {"10.9.9.9.", false, {"10.9.9.9.", "10.9.9.9"}, {"10.9.9.9."}},
      {"0x0a.9.9.9", false, {"0x0a.9.9.9", "10.9.9.9"}, {"0x0a.9.9.9"}},
      {"168364297", false, {"168364297", "10.9.9.9"}, {"168364297"}},
      {"10.9.2313", false, {"10.9.2313", "10.9.9.9"}, {"10.9.2313"}},
      {" 10.9.9.9", false, {" 10.9.9.9", "10.9.9.9"}, {" 10.9.9.9"}},
      {"::ffff:10.9.9.9", false, {"::ffff:10.9.9.9", "10.9.9.9"}, {"::ffff:10.9.9.9"}},
      {"[::FFFF:a09:909]:443",
       false,
       {"::FFFF:a09:909", "10.9.9.9"},
       {"::FFFF:a09:909", "::ffff:10.9.9.9"}},
      {"2001:DB8:0:0::5", false, {"2001:DB8:0:0::5"}, {"2001:DB8:0:0::5", "2001:db8::5"}},
      {"2001:db8:0:0:0:0:0:5:443",
       false,
       {"2001:db8:0:0:0:0:0:5:443"},
       {"2001:db8:0:0:0:0:0:5:443", "2001:db8::5"}},
      {"[2001:0db8::0005%25eth0]:443",
       false,
       {"2001:0db8::0005%25eth0"},
       {"2001:0db8::0005%25eth0", "2001:db8::5"}},
      // The canonical IPv6 text: the first longest run of zero groups shortened, a lone zero
      // group kept.
      {"2001:db8:0:0:1:0:0:1",
       false,
       {"2001:db8:0:0:1:0:0:1"},
       {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"}},
      {"2001:db8:0:1:1:1:1:1", false, {"2001:db8:0:1:1:1:1:1"}, {"2001:db8:0:1:1:1:1:1"}},
      {"0:0:1:0:0:0:1:0", false, {"0:0:1:0:0:0:1:0"}, {"0:0:1:0:0:0:1:0", "0:0:1::1:0"}},

      // Not this machine by any reading: looked up as before, plus canonical forms.
      {"10.0.0.5", false, {"10.0.0.5"}, {"10.0.0.5"}},
      {"10.0.0.5:8080", false, {"10.0.0.5"}, {"10.0.0.5"}},
      {"2001:db8::5", false, {"2001:db8::5"}, {"2001:db8::5"}},
      {"[2001:db8::5]:443", false, {"2001:db8::5"}, {"2001:db8::5"}},
      {"example.com", false, {"example.com"}, {"example.com"}},
      {"example.com.:443", false, {"example.com."}, {"example.com."}},
      {"localhost.example.com", false, {"localhost.example.com"}, {"localhost.example.com"}},
      {"mylocalhost", false, {"mylocalhost"}, {"mylocalhost"}},
      {"127", false, {"127", "0.0.0.127"}, {"127"}},
      {"1270.0.0.1", false, {"1270.0.0.1"}, {"1270.0.0.1"}},
      {"0.0.0.1", false, {"0.0.0.1"}, {"0.0.0.1"}},
      {"128.0.0.1", false, {"128.0.0.1"}, {"128.0.0.1"}},
      {"256.0.0.1", false, {"256.0.0.1"}, {"256.0.0.1"}},
      {"1.2.3.4.5", false, {"1.2.3.4.5"}, {"1.2.3.4.5"}},
      {"4294967296", false, {"4294967296"}, {"4294967296"}},
      {"08.0.0.1", false, {"08.0.0.1", "8.0.0.1"}, {"08.0.0.1"}},
      // A text that is an IPv6 address is not read as one with a port.
      {"::1:8080", false, {"::1:8080"}, {"::1:8080"}},
      {"[::1", false, {"[::1"}, {"[::1"}},
      {"", false, {""}, {""}},
  };
  for (const auto& c : cases) {
    zenfa::AddressReadings got = zenfa::read_upstream_address(c.address);
    EXPECT_EQ(got.local, c.local) << c.address;
    EXPECT_EQ(got.ipv4, c.ipv4) << c.address;
    EXPECT_EQ(got.ipv6, c.ipv6) << c.address;
  }
}

TEST(UpstreamAddress, JSONMediaTypes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"APPLICATION/JSON;charset=UTF-8", true},
      {" application/json ; charset=utf-8", true},
      {"application/json;", true},
      {"application/x-www-form-urlencoded", false},
      {"application/jsonx", false},
      {"application/problem+json", false},
      {"text/json", false},
      {"application/ json", false},
      {"", false},
  };
  for (const auto& [type, json] : cases) EXPECT_EQ(zenfa::is_json_media_type(type), json) << type;
}

TEST(UpstreamAddress, FormMediaTypes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"application/x-www-form-urlencoded", true},
      {"Application/X-WWW-Form-URLEncoded", true},
      {"application/x-www-form-urlencoded; charset=utf-8", true},
      {" application/x-www-form-urlencoded ;", true},
      {"application/json", false},
      {"multipart/form-data", false},
      {"application/x-www-form-urlencodedx", false},
  };
  for (const auto& [type, form] : cases) EXPECT_EQ(zenfa::is_form_media_type(type), form) << type;
}

}  // namespace

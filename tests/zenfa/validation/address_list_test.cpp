// Address lists from form fields (SeparateString, ClearString), the host part and loopback
// test that the upstream address check applies to each address, the readings of an address
// that it refuses or looks up, the hosts file it reads names with, and the content types
// whose addresses it checks.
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
    // In steps, a few dozen kilobytes each, to the same list.
    zenfa::SeparatingString separating(text);
    std::size_t steps = 1;
    while (!separating.step()) ++steps;
    EXPECT_GE(steps, text.size() / (2 * zenfa::kSeparateStepBytes)) << text.substr(0, 80);
    EXPECT_EQ(*std::move(separating).result(), *got) << text.substr(0, 80);
  }
  // An error found in a later step is the one read at once.
  const std::string late = std::string(300'000, ',') + "a\"b";
  zenfa::SeparatingString separating(late);
  while (!separating.step()) {
  }
  auto failed = std::move(separating).result();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), zenfa::SeparateString(late).error().message());
  EXPECT_EQ(failed.error().message(),
            "parse error on line 1, column 300002: bare \" in non-quoted-field");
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

// 253 characters in labels of 63, 63, 63 and 61.
const std::string kLongestName = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                 std::string(63, 'c') + "." + std::string(61, 'd');

zenfa::HostsFile fixture_hosts() {
  return zenfa::HostsFile::load(ZENFA_SOURCE_DIR "/tests/zenfa/validation/testdata/hosts");
}

// One address in a form an upstream is given, by no reading local or reserved: the texts each
// cluster set is asked for, the host as sent first, so an address already in canonical form
// costs one lookup per set, as it always did.
TEST(UpstreamAddress, LookedUpTexts) {
  struct Case {
    std::string address;
    List ipv4, ipv6;
  };
  const std::vector<Case> cases = {
      // Plainly fine.
      // Blanks around an address: looked up as sent, then as a reader trims it.
      {" 10.0.0.5", {" 10.0.0.5", "10.0.0.5"}, {" 10.0.0.5"}},
      {"10.0.0.5\t", {"10.0.0.5\t", "10.0.0.5"}, {"10.0.0.5\t"}},
      {"10.0.0.5", {"10.0.0.5"}, {"10.0.0.5"}},
      {"10.0.0.5:8080", {"10.0.0.5"}, {"10.0.0.5"}},
      {"10.0.0.5:65535", {"10.0.0.5"}, {"10.0.0.5"}},
      {"10.0.0.5:1", {"10.0.0.5"}, {"10.0.0.5"}},
      {"[2001:db8::1]:443", {"2001:db8::1"}, {"2001:db8::1"}},
      {"[2001:db8::1]", {"2001:db8::1"}, {"2001:db8::1"}},
      {"2001:db8::5", {"2001:db8::5"}, {"2001:db8::5"}},
      {"origin.example.com:8443", {"origin.example.com"}, {"origin.example.com"}},
      {"example.com.:443", {"example.com."}, {"example.com."}},
      {"Origin.Example.COM", {"Origin.Example.COM"}, {"Origin.Example.COM"}},
      {"my_service.internal", {"my_service.internal"}, {"my_service.internal"}},
      {"xn--bcher-kva.example", {"xn--bcher-kva.example"}, {"xn--bcher-kva.example"}},
      {"localhost.example.com", {"localhost.example.com"}, {"localhost.example.com"}},
      {"mylocalhost", {"mylocalhost"}, {"mylocalhost"}},
      {"1e5", {"1e5"}, {"1e5"}},
      {std::string(63, 'a') + ".example",
       {std::string(63, 'a') + ".example"},
       {std::string(63, 'a') + ".example"}},
      {kLongestName + ".:80", {kLongestName + "."}, {kLongestName + "."}},
      // The edges of the refused ranges.
      {"1.0.0.0", {"1.0.0.0"}, {"1.0.0.0"}},
      {"126.255.255.255", {"126.255.255.255"}, {"126.255.255.255"}},
      {"128.0.0.1", {"128.0.0.1"}, {"128.0.0.1"}},
      {"169.253.255.255", {"169.253.255.255"}, {"169.253.255.255"}},
      {"169.255.0.0", {"169.255.0.0"}, {"169.255.0.0"}},
      {"223.255.255.255", {"223.255.255.255"}, {"223.255.255.255"}},
      {"fec0::1", {"fec0::1"}, {"fec0::1"}},
      {"fe7f::1", {"fe7f::1"}, {"fe7f::1"}},
      // The empty item is looked up as it is.
      {"", {""}, {""}},

      // Spellings of the cluster address 10.9.9.9 and of 2001:db8::5, under their canonical
      // texts too.
      {"010.9.9.9", {"010.9.9.9", "8.9.9.9", "10.9.9.9"}, {"010.9.9.9"}},
      {"010.9.9.9:80", {"010.9.9.9", "8.9.9.9", "10.9.9.9"}, {"010.9.9.9"}},
      {"10.9.9.9.", {"10.9.9.9.", "10.9.9.9"}, {"10.9.9.9."}},
      {"0x0a.9.9.9", {"0x0a.9.9.9", "10.9.9.9"}, {"0x0a.9.9.9"}},
      {"168364297", {"168364297", "10.9.9.9"}, {"168364297"}},
      {"10.9.2313", {"10.9.2313", "10.9.9.9"}, {"10.9.2313"}},
      {"08.0.0.1", {"08.0.0.1", "8.0.0.1"}, {"08.0.0.1"}},
      {"::ffff:10.9.9.9", {"::ffff:10.9.9.9", "10.9.9.9"}, {"::ffff:10.9.9.9"}},
      {"[::FFFF:a09:909]:443",
       {"::FFFF:a09:909", "10.9.9.9"},
       {"::FFFF:a09:909", "::ffff:10.9.9.9"}},
      {"::10.9.9.9", {"::10.9.9.9", "10.9.9.9"}, {"::10.9.9.9", "::a09:909"}},
      {"::ffff:0:10.9.9.9",
       {"::ffff:0:10.9.9.9", "10.9.9.9"},
       {"::ffff:0:10.9.9.9", "::ffff:0:a09:909"}},
      {"64:ff9b::10.9.9.9",
       {"64:ff9b::10.9.9.9", "10.9.9.9"},
       {"64:ff9b::10.9.9.9", "64:ff9b::a09:909"}},
      {"[64:ff9b:1::a09:909]:80", {"64:ff9b:1::a09:909", "10.9.9.9"}, {"64:ff9b:1::a09:909"}},
      {"[2002:a09:909::1]:443", {"2002:a09:909::1", "10.9.9.9"}, {"2002:a09:909::1"}},
      {"2001:DB8:0:0::5", {"2001:DB8:0:0::5"}, {"2001:DB8:0:0::5", "2001:db8::5"}},
      // A reader that splits a port off at the last ':' reaches 2001:db8::5 too.
      {"2001:db8::5:443", {"2001:db8::5:443"}, {"2001:db8::5:443", "2001:db8::5"}},
      // The canonical IPv6 text: the first longest run of zero groups shortened, a lone zero
      // group kept.
      {"2001:db8:0:0:1:0:0:1",
       {"2001:db8:0:0:1:0:0:1"},
       {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"}},
      {"2001:db8:0:1:1:1:1:1", {"2001:db8:0:1:1:1:1:1"}, {"2001:db8:0:1:1:1:1:1"}},
      {"0:0:1:0:0:0:1:0", {"0:0:1:0:0:0:1:0"}, {"0:0:1:0:0:0:1:0", "0:0:1::1:0"}},

      // Names of the hosts file, under their addresses too.
      {"frontend-1.internal", {"frontend-1.internal", "10.9.9.9"}, {"frontend-1.internal"}},
      {"Frontend-V6.Internal.:443",
       {"Frontend-V6.Internal."},
       {"Frontend-V6.Internal.", "2001:db8::5"}},
      {"origin.internal", {"origin.internal", "192.0.2.10", "192.0.2.11"}, {"origin.internal"}},
      {"ip6-localnet", {"ip6-localnet"}, {"ip6-localnet", "fe00::"}},
      {"ignored.example", {"ignored.example"}, {"ignored.example"}},
  };
  const zenfa::HostsFile hosts = fixture_hosts();
  for (const auto& c : cases) {
    zenfa::AddressReadings got = zenfa::read_upstream_address(c.address, hosts);
    EXPECT_EQ(got.verdict, zenfa::AddressVerdict::lookup) << c.address;
    EXPECT_EQ(got.ipv4, c.ipv4) << c.address;
    EXPECT_EQ(got.ipv6, c.ipv6) << c.address;
  }
}

// Texts that some reading makes this machine, that are no one address in an upstream's form,
// or that reach an address no upstream can be: refused before any lookup.
TEST(UpstreamAddress, RefusedSpellings) {
  using zenfa::AddressVerdict;
  constexpr AddressVerdict local = AddressVerdict::local, reserved = AddressVerdict::reserved;
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, AddressVerdict>> cases = {
      // The plain test, and names of this machine.
      {"127.0.0.1:80", local},
      {"127.example", local},
      {"::1", local},
      {"[::1]:8080", local},
      {"localhost", local},
      {"LocalHost:8080", local},
      {"localhost.", local},
      {"api.LOCALHOST", local},
      // Unspecified addresses and 0.0.0.0/8, "this host", reach this machine too.
      {"0.0.0.0", local},
      {"0.0.0.0:80", local},
      {"0", local},
      {"0.0.0.1", local},
      {"0.255.255.255", local},
      {"127", local},  // 0.0.0.127 to inet_aton
      {"::", local},
      {"[::]:80", local},
      // A port without a host: a dialer takes this machine.
      {":80", local},
      {"[]:80", local},
      // IPv6 spellings of loopback, with a port or zone, or carrying 127.0.0.1.
      {"0:0:0:0:0:0:0:1", local},
      {"0000::0001", local},
      {"[0:0:0:0:0:0:0:1]:8080", local},
      {"::1%lo", local},
      {"0:0:0:0:0:0:0:1:8080", local},
      {"::1:8080", local},  // ::1 and a port, split at the last ':'
      {"::ffff:127.0.0.1", local},
      {"[::ffff:127.0.0.1]:80", local},
      {"::FFFF:7f00:1", local},
      {"::ffff:127.0.0.1:80", local},
      {"::ffff:0.0.0.0", local},
      {"::127.0.0.1", local},
      {"[::7f00:1]:80", local},
      {"::ffff:0:127.0.0.1", local},
      {"64:ff9b::7f00:1", local},
      {"64:ff9b::127.0.0.1", local},
      {"[64:ff9b:1::7f00:1]:443", local},
      {"2002:7f00:1::", local},
      {"[2002:7f00:1::1]:443", local},
      // The inet_aton reading: one number, hex, octal, fewer parts; and the decimal one,
      // where inet_aton makes 0127 octal (87.0.0.1).
      {"2130706433", local},
      {"0x7f000001", local},
      {"0x7f000001:80", local},
      {"0X7F.1", local},
      {"0177.0.0.1", local},
      {"0x7f.0.0x0.01", local},
      {"2130706433.", local},
      {"0x7f000001 trailing", local},
      {"0127.0.0.1", local},
      {"00000000127.1", local},
      // Blanks around it, several addresses in one text, a URL, user information, a suffix.
      {" 127.0.0.1", local},
      {"\t[::1]:80 ", local},
      {"10.0.0.5 127.0.0.1", local},
      {"10.0.0.5,127.0.0.1", local},
      {"10.0.0.5, [::1]:80", local},
      {"10.0.0.5;127.0.0.1", local},
      {"10.0.0.5\n0x7f000001", local},
      {"a@127.0.0.1", local},
      {"user:pw@localhost:8080", local},
      {"http://127.0.0.1", local},
      {"http://127.0.0.1:80/x", local},
      {"https://user:pw@[::1]:8443/", local},
      {"//127.0.0.1/", local},
      {"http:\\\\127.0.0.1\\", local},
      {"http://:80/", local},
      {"0.0.0.0/0", local},
      {"0x7f.1/8", local},
      {"127%2e0%2e0%2e1", local},
      {"http://%6c%6f%63%61%6c%68%6f%73%74/", local},
      // Unicode: full-width digits and stops, spaces, characters IDNA drops; control bytes.
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1", local},  // １２７.0.0.1
      {"127\xe3\x80\x82"
       "0\xe3\x80\x82"
       "0\xe3\x80\x82"
       "1",
       local},  // 127。0。0。1
      {"\xe3\x80\x80"
       "127.0.0.1",
       local},  // U+3000
      {"10.0.0.5\xe2\x80\x83"
       "127.0.0.1",
       local},                           // U+2003
      {"local\xc2\xadhost", local},      // a soft hyphen
      {"localhost\xe2\x80\x8b", local},  // a zero-width space
      {"%EF%BC%91%EF%BC%92%EF%BC%97.0.0.1", local},
      {"10.0.0.5\0"
       "127.0.0.1"s,
       local},
      {"12\x01"
       "7.0.0.1",
       local},  // the form cleaner drops the control byte
      {"1\xc3\xa9"
       "27.0.0.1",
       local},  // and the é
      // Names of the hosts file for this machine.
      {"gateway-host", local},
      {"Gateway-Host.Example.:8080", local},
      {"ip6-loopback", local},
      {"blocked.example", local},
      {"http://gateway-host/", local},

      // Link-local (the cloud metadata service among them), multicast, reserved.
      {"169.254.169.254", reserved},
      {"169.254.169.254:80", reserved},
      {"0xa9fea9fe", reserved},
      {"169.254.43518", reserved},
      {"169.254.0.0", reserved},
      {"224.0.0.1", reserved},
      {"239.255.255.250:1900", reserved},
      {"240.0.0.1", reserved},
      {"255.255.255.255", reserved},
      {"fe80::1", reserved},
      {"[fe80::1]:80", reserved},
      {"fe80::1%eth0", reserved},
      {"FEBF::1", reserved},
      {"ff02::1", reserved},
      {"[ff05::1:3]:547", reserved},
      {"::ffff:169.254.169.254", reserved},
      {"64:ff9b::a9fe:a9fe", reserved},
      {"2002:e000:1::", reserved},
      {"metadata", reserved},
      {"metadata.google.internal:80", reserved},
      {"ip6-allnodes", reserved},
      {"ip6-mcastprefix", reserved},
      {"router-ll", reserved},
      // Not one address: blanks within, lists, URLs and suffixes around plain ones.
      {" ", reserved},
      {"10.0.0.5\xe3\x80\x80", reserved},
      {"10.0.0.5 10.0.0.6", reserved},
      {"10.0.0.5,10.0.0.6", reserved},
      {"10.1.2.3/32", reserved},
      {"10.1.2.3#x", reserved},
      {"10.1.2.3?x", reserved},
      {"user@origin.example.com", reserved},
      {"http://10.0.0.5/", reserved},
      {"origin.example.com/path", reserved},
      // Not one address: ports.
      {"10.0.0.5:", reserved},
      {"10.0.0.5:0", reserved},
      {"10.0.0.5:65536", reserved},
      {"10.0.0.5:123456", reserved},
      {"10.0.0.5:80x", reserved},
      {"10.0.0.5:+80", reserved},
      {"10.0.0.5:80:81", reserved},
      {"origin.example.com:", reserved},
      // Not one address: IPv6 forms.
      {"[2001:db8::1]x", reserved},
      {"[2001:db8::1]:", reserved},
      {"[2001:db8::1", reserved},
      {"2001:db8::1]", reserved},
      {"[10.0.0.5]:80", reserved},
      {"[origin.example.com]:80", reserved},
      {"2001:db8:0:0:0:0:0:5:443", reserved},
      {"[2001:db8::5%25eth0]:443", reserved},
      {"2001:db8::5%eth0", reserved},
      {"2001:db8:::5", reserved},
      {":::", reserved},
      // Not one address: names.
      {".", reserved},
      {"a..example", reserved},
      {".example", reserved},
      {"example..", reserved},
      {"-a.example", reserved},
      {"a-.example", reserved},
      {"a.example-", reserved},
      {"ex ample.com", reserved},
      {"ex\"ample.com", reserved},
      {"ex\xc3\xa4mple.com", reserved},              // exämple.com: given as xn--exmple-cua.com
      {"\xef\xbc\x91\xef\xbc\x90.0.0.5", reserved},  // １０.0.0.5
      {"10.0.0.5\x7f", reserved},
      {std::string(64, 'a') + ".example", reserved},
      {std::string(250, 'a') + ".com", reserved},
      {kLongestName + "a", reserved},  // 254 characters
      // A last label that is a number makes the host an IPv4 address or nothing.
      {"1.2.3.4.5", reserved},
      {"256.0.0.1", reserved},
      {"1270.0.0.1", reserved},
      {"4294967296", reserved},
      {"example.123", reserved},
      {"example.0x1f", reserved},
      // A text too long to be an address is refused; what is read of it still counts.
      {std::string(1000, 'a'), reserved},
      {"127.0.0.1," + std::string(1000, 'a'), local},
      {std::string(1000, 'a') + ",127.0.0.1", reserved},
  };
  const zenfa::HostsFile hosts = fixture_hosts();
  for (const auto& [address, verdict] : cases) {
    zenfa::AddressReadings got = zenfa::read_upstream_address(address, hosts);
    EXPECT_EQ(got.verdict, verdict) << address;
    EXPECT_TRUE(got.ipv4.empty() && got.ipv6.empty()) << address;
  }
}

// Names of a hosts file are read in any letter case, without one trailing dot, from lines
// as the resolver reads them.
TEST(HostsFile, NamesAndWhatTheyReach) {
  const zenfa::HostsFile hosts = zenfa::HostsFile::parse(
      "# comment 127.0.0.1 commented\n"
      "127.0.1.1\tself self.example.\r\n"
      "  10.9.9.9   node   # trailing comment\n"
      "192.0.2.1 both\n"
      "2001:db8::1 both\n"
      "169.254.1.1 link\n"
      "192.0.2.2 twice\n"
      "0.0.0.0 twice\n"
      "lonely-field\n"
      "10.0.0.1\n"
      "garbage name-of-garbage\n"
      "10.0.0.2 last-line-without-newline");
  struct Case {
    std::string name;
    bool found, local, reserved;
    List ipv4, ipv6;
  };
  const std::vector<Case> cases = {
      {"self", true, true, false, {"127.0.1.1"}, {}},
      {"SELF.example", true, true, false, {"127.0.1.1"}, {}},
      {"self.example.", true, true, false, {"127.0.1.1"}, {}},
      {"node", true, false, false, {"10.9.9.9"}, {}},
      {"both", true, false, false, {"192.0.2.1"}, {"2001:db8::1"}},
      {"link", true, false, true, {"169.254.1.1"}, {}},
      // One line for this machine makes the name this machine's.
      {"twice", true, true, false, {"192.0.2.2", "0.0.0.0"}, {}},
      {"last-line-without-newline", true, false, false, {"10.0.0.2"}, {}},
      {"commented", false},
      {"comment", false},
      {"name-of-garbage", false},
      {"lonely-field", false},
      {"trailing", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const zenfa::AddressReach* got = hosts.find(c.name);
    ASSERT_EQ(got != nullptr, c.found) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->local, c.local) << c.name;
    EXPECT_EQ(got->reserved, c.reserved) << c.name;
    EXPECT_EQ(got->ipv4, c.ipv4) << c.name;
    EXPECT_EQ(got->ipv6, c.ipv6) << c.name;
  }
  // A file that cannot be read names nothing: the built-in names still count.
  const zenfa::HostsFile none = zenfa::HostsFile::load("/nonexistent/hosts");
  EXPECT_EQ(none.find("localhost"), nullptr);
  EXPECT_EQ(zenfa::read_upstream_address("localhost", none).verdict, zenfa::AddressVerdict::local);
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

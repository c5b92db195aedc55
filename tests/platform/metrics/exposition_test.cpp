// Names, escaping and numbers of the Prometheus text format.
#include "platform/metrics/exposition.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace {

namespace metrics = platform::metrics;

// Feeds tables of inputs to the functions that check names and write pieces of the Prometheus text
// format, and compares the exact text that comes back. The two name checks run side by side on the
// same strings, since a label name must meet stricter rules than a metric name. The append
// functions add to a string the caller passes in, so each case starts from a new empty one.
// Floating-point values also go through a round trip of random bit patterns.
TEST(MetricsExposition, NamesFollowPrometheusRules) {
  struct Case {
    std::string name;
    bool metric;
    bool label;
  };
  const Case cases[] = {
      {"http_requests_total", true, true},
      {"_x", true, true},
      {"Up2", true, true},
      {"job:requests:rate5m", true, false},  // colons: metric names only
      {":x", true, false},
      {"__name__", true, false},  // reserved for Prometheus as a label
      {"__", true, false},
      {"_", true, true},
      {"", false, false},
      {"2xx", false, false},
      {"http-requests", false, false},
      {"with space", false, false},
      {"caf\xc3\xa9", false, false},
      {"dot.ted", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metrics::is_metric_name(c.name), c.metric) << c.name;
    EXPECT_EQ(metrics::is_label_name(c.name), c.label) << c.name;
  }
}

// Label values sit inside double quotes, so a quote is escaped there but left alone in help text.
// Backslash and newline are escaped in both, while tab and carriage return pass through. Bytes
// that are not valid UTF-8 become U+FFFD one by one, so a character cut after two bytes gives two
// replacements.
TEST(MetricsExposition, LabelValuesAndHelpAreEscaped) {
  struct Case {
    std::string in;
    std::string label;
    std::string help;
  };
  // The input of backslash, quote and newline shows the difference: six characters as a label
  // value, five as help.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"", "", ""},
      {R"(back\slash)", R"(back\\slash)", R"(back\\slash)"},
      {R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {R"(already\n)", R"(already\\n)", R"(already\\n)"},  // a backslash, then n
      {"\\\"\n", R"(\\\"\n)", "\\\\\"\\n"},
      {"tab\tand cr\r stay", "tab\tand cr\r stay", "tab\tand cr\r stay"},
      {"/v1/websites/{id}", "/v1/websites/{id}", "/v1/websites/{id}"},
      {"caf\xc3\xa9 \xe2\x80\xa6", "caf\xc3\xa9 \xe2\x80\xa6", "caf\xc3\xa9 \xe2\x80\xa6"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte", "bad \xef\xbf\xbd byte"},
      {"cut \xe2\x80", "cut \xef\xbf\xbd\xef\xbf\xbd", "cut \xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string label, help;
    metrics::append_label_value(label, c.in);
    metrics::append_help(help, c.in);
    EXPECT_EQ(label, c.label) << c.in;
    EXPECT_EQ(help, c.help) << c.in;
  }
}

TEST(MetricsExposition, ValuesAreShortestAndReadBackExactly) {
  struct Case {
    double value;
    std::string text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-3, "-3"},
      {1234567, "1234567"},
      {200000, "200000"},  // not the shorter "2e+05"
      {1e6, "1000000"},
      {-1e15, "-1000000000000000"},
      {134217728, "134217728"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.5e-7, "2.5e-07"},
      {1e21, "1e+21"},
      {9007199254740992.0, "9007199254740992"},  // 2^53
      {1e17, "100000000000000000"},              // plain digits below 1e21
      {0.0001, "0.0001"},                        // a bucket bound, not "1e-04"
      {0.00025, "0.00025"},
      {1e-5, "1e-05"},  // the exponent form below 1e-4
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    metrics::append_value(out, c.value);
    EXPECT_EQ(out, c.text);
  }
  // Any finite double, written and read back, is the same double.
  std::mt19937_64 random(7);
  for (int i = 0; i < 100000; ++i) {
    const double value = std::bit_cast<double>(random());
    // A pattern with all exponent bits set is an infinity or a NaN, and the text "NaN" cannot
    // carry a NaN's payload bits back.
    if (!std::isfinite(value)) continue;
    std::string out;
    metrics::append_value(out, value);
    // Compares bits because == would accept 0 for -0. ASSERT stops at the first mismatch instead
    // of reporting thousands.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(out.c_str(), nullptr)),
              std::bit_cast<std::uint64_t>(value))
        << out;
  }
}

// Counts must not pass through a double: 9007199254740993 is 2^53 + 1 and would come out as
// 9007199254740992.
TEST(MetricsExposition, CountsAreDigitsOnly) {
  struct Case {
    std::uint64_t count;
    std::string text;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {1000000, "1000000"},
      {9007199254740993u, "9007199254740993"},  // past what a double holds
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    std::string out;
    metrics::append_count(out, c.count);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace

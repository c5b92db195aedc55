// The pieces of the Prometheus text exposition format (version 0.0.4) that a scrape is
// written with: which names are valid, how label values and HELP texts are escaped, and how
// numbers are written so that Prometheus reads back exactly the value we hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::metrics {

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool is_metric_name(std::string_view name);

// [a-zA-Z_][a-zA-Z0-9_]*, and not starting with "__" (Prometheus keeps those for itself).
bool is_label_name(std::string_view name);

// A label value between its quotes: backslash, double quote and line feed escaped. Bytes
// that are not UTF-8 become U+FFFD, since Prometheus refuses a scrape that holds any: label
// values often come from requests, and one bad byte must not cost the whole scrape.
void append_label_value(std::string& out, std::string_view value);

// A HELP text: backslash and line feed escaped (a double quote stays), invalid UTF-8 replaced.
void append_help(std::string& out, std::string_view help);

// The shortest text that reads back as exactly `value`, in plain digits for magnitudes from
// 1e-4 up to 1e21 ("200000", "0.0001", "0.1") and in the exponent form beyond ("2.5e-07",
// "1e+21"), and "+Inf", "-Inf", "NaN" as Prometheus writes them.
void append_value(std::string& out, double value);

// A count, in digits only: never an exponent or a decimal point.
void append_count(std::string& out, std::uint64_t count);

}  // namespace platform::metrics

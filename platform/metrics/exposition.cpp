#include "platform/metrics/exposition.h"

#include <charconv>
#include <cmath>

#include "platform/text/rune.h"

namespace platform::metrics {
namespace {

bool is_name_char(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (c == ':') return colon;
  return !first && c >= '0' && c <= '9';
}

bool is_name(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!is_name_char(name[i], i == 0, colon)) return false;
  }
  return true;
}

void append_escaped(std::string& out, std::string_view text, bool quote) {
  std::string buffer;
  for (char c : text::replace_invalid(text, buffer)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

bool is_metric_name(std::string_view name) { return is_name(name, true); }

bool is_label_name(std::string_view name) {
  return is_name(name, false) && !name.starts_with("__");
}

void append_label_value(std::string& out, std::string_view value) {
  append_escaped(out, value, true);
}

void append_help(std::string& out, std::string_view help) { append_escaped(out, help, false); }

void append_value(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // As Prometheus's own clients write them (Go's shortest 'g' form): plain digits for
    // magnitudes from 1e-4 up to 1e21, the exponent form beyond. The shortest form alone
    // would write a count of 200000 as "2e+05" and a bucket bound of 0.0001 as "1e-04".
    const double magnitude = std::fabs(value);
    const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e21);
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value,
                                   plain ? std::chars_format::fixed : std::chars_format::scientific);
    out.append(buf, end);
  }
}

void append_count(std::string& out, std::uint64_t count) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, count);
  out.append(buf, end);
}

}  // namespace platform::metrics

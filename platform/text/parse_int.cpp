/*
 * Parses the sign by hand and the digits as an unsigned magnitude, then checks that against the
 * limit for the sign.
 */
#include "platform/text/parse_int.h"

#include <fmt/format.h>
#include <boost/system/errc.hpp>
#include <charconv>

#include "platform/text/quote.h"

namespace platform::text {

platform::Result<std::int64_t> parse_int(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](std::string_view why) {
    return platform::Error(make_error_code(boost::system::errc::invalid_argument),
                           fmt::format("strconv.ParseInt: parsing {}: {}", quoted(s), why));
  };
  if (digits.empty()) return fail("invalid syntax");
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars takes no sign for an unsigned type, so "+-5" stops here. On overflow it still
  // consumes all the digits, so trailing junk is reported as bad syntax before range is
  // considered.
  if (end != digits.data() + digits.size()) return fail("invalid syntax");
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) return fail("value out of range");
  // Negating while unsigned makes 2^63 come out as the lowest int64 without signed overflow.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace platform::text

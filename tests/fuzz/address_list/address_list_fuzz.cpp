// Feeds arbitrary bytes to SeparateString as a form's "ip" field. Traps when its list is not
// the plain reading of the text, the CSV reader's record with each field cleaned, sorted and
// without duplicates (which the compact reading holds itself to), or when its error is not
// the reader's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/zenfa/utils.h"
#include "platform/csv/reader.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "address_list_fuzz: %s\n", what);
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = zenfa::SeparateString(text);
  if (text.empty()) {
    check(got.has_value() && got->empty(), "an empty text gives no empty list");
    return 0;
  }
  auto record = platform::csv::read_record(text, {.comma = ',', .trim_leading_space = true});
  if (!record) {
    check(!got.has_value(), "a list from a text the reader refuses");
    check(got.error().message() == record.error().message(), "an error that is not the reader's");
    return 0;
  }
  check(got.has_value(), "an error for a text the reader reads");
  std::vector<std::string> plain;
  for (const std::string& field : *record) plain.push_back(zenfa::ClearString(field));
  std::sort(plain.begin(), plain.end());
  plain.erase(std::unique(plain.begin(), plain.end()), plain.end());
  check(*got == plain, "a list that is not the fields cleaned, sorted and distinct");
  return 0;
}

// Feeds arbitrary bytes to the CSV reader; the first byte picks the options (the separator
// and whether leading space is trimmed), the rest is the text. Traps when an error is not
// one of the reader's texts, or when the record it read, written back with every field
// quoted, does not read as the same record (less the "\r\n" inside quoted fields, which
// reads as "\n").
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/csv/reader.h"

namespace {

namespace csv = platform::csv;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "csv_fuzz: %s\n", what);
    __builtin_trap();
  }
}

std::string quoted(std::string_view field) {
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string written(const std::vector<std::string>& fields, char comma) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += comma;
    out += quoted(fields[i]);
  }
  return out + "\r\n";
}

// A field as it reads back from a quoted field: each line's "\r\n" is a "\n".
std::string reread(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\r' && i + 1 < field.size() && field[i + 1] == '\n') continue;
    out += field[i];
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr char separators[] = {',', ';', '\t', '|'};
  const csv::Options options{.comma = separators[(data[0] >> 1) % 4],
                             .trim_leading_space = (data[0] & 1) != 0};
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto record = csv::read_record(text, options);
  if (!record) {
    const std::string message = record.error().message();
    check(message == "EOF" || starts_with(message, "parse error on line ") ||
              starts_with(message, "record on line "),
          "an error without its position");
    return 0;
  }
  check(!record->empty(), "a record without fields");

  auto again = csv::read_record(written(*record, options.comma), options);
  check(again.has_value(), "a written record does not read");
  check(again->size() == record->size(), "a written record reads with another field count");
  for (std::size_t i = 0; i < record->size(); ++i) {
    check((*again)[i] == reread((*record)[i]), "a written field reads as another");
  }
  return 0;
}

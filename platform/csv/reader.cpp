#include "platform/csv/reader.h"

#include <fmt/format.h>

#include "platform/text/rune.h"

namespace platform::csv {
namespace {

// Hands out the text line by line as Go's csv reader sees it: each line with its '\n',
// "\r\n" turned into "\n", a last line without one losing a trailing '\r'.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  // False at the end of the text (the line count still moves on, as Go's does).
  bool next(std::string& line) {
    ++number_;
    line.clear();
    if (rest_.empty()) return false;
    std::size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      line.assign(rest_);
      rest_ = {};
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    line.assign(rest_.substr(0, nl + 1));
    rest_.remove_prefix(nl + 1);
    if (line.size() >= 2 && line[line.size() - 2] == '\r') {
      line.erase(line.size() - 2, 1);
    }
    return true;
  }
  int number() const { return number_; }

 private:
  std::string_view rest_;
  int number_ = 0;
};

std::size_t newline_length(std::string_view line) {
  return !line.empty() && line.back() == '\n' ? 1 : 0;
}

// Bytes of leading white space in line.
std::size_t leading_space(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    text::Rune r = text::decode_rune(line.substr(i));
    if (!r.valid || !text::is_space(r.code)) break;
    i += r.size;
  }
  return i;
}

Error parse_error(int start_line, int line, long column, errc kind) {
  std::string what = make_error_code(kind).message();
  std::string text = start_line == line
                         ? fmt::format("parse error on line {}, column {}: {}", line, column, what)
                         : fmt::format("record on line {}; parse error on line {}, column {}: {}",
                                       start_line, line, column, what);
  return Error(make_error_code(kind), std::move(text));
}

}  // namespace

Result<std::vector<std::string>> read_record(std::string_view text, const Options& options) {
  Lines lines(text);
  std::string buffer;
  // Skip empty lines; a text of nothing else has no record.
  bool more = false;
  while ((more = lines.next(buffer)) && buffer.size() == newline_length(buffer)) {
  }
  if (!more) return Error(make_error_code(errc::eof));

  std::string_view line = buffer;
  const int record_line = lines.number();
  int pos_line = record_line;
  long pos_col = 1;
  std::vector<std::string> fields;
  while (true) {
    if (options.trim_leading_space) {
      std::size_t i = leading_space(line);
      if (i == line.size()) pos_col -= static_cast<long>(newline_length(line));
      line.remove_prefix(i);
      pos_col += static_cast<long>(i);
    }
    if (line.empty() || line.front() != '"') {
      std::size_t comma = line.find(options.comma);
      std::string_view field = comma == std::string_view::npos
                                   ? line.substr(0, line.size() - newline_length(line))
                                   : line.substr(0, comma);
      if (std::size_t quote = field.find('"'); quote != std::string_view::npos) {
        return parse_error(record_line, lines.number(), pos_col + static_cast<long>(quote),
                           errc::bare_quote);
      }
      fields.emplace_back(field);
      if (comma == std::string_view::npos) return fields;
      line.remove_prefix(comma + 1);
      pos_col += static_cast<long>(comma + 1);
      continue;
    }

    // A quoted field, possibly over several lines.
    std::string field;
    line.remove_prefix(1);
    pos_col += 1;
    while (true) {
      std::size_t quote = line.find('"');
      if (quote != std::string_view::npos) {
        field.append(line.substr(0, quote));
        line.remove_prefix(quote + 1);
        pos_col += static_cast<long>(quote + 1);
        if (!line.empty() && line.front() == '"') {  // "" stands for one quote
          field.push_back('"');
          line.remove_prefix(1);
          pos_col += 1;
        } else if (!line.empty() && line.front() == options.comma) {
          line.remove_prefix(1);
          pos_col += 1;
          fields.push_back(std::move(field));
          break;
        } else if (line.size() == newline_length(line)) {
          fields.push_back(std::move(field));
          return fields;
        } else {
          return parse_error(record_line, lines.number(), pos_col - 1, errc::quote);
        }
      } else if (!line.empty()) {
        field.append(line);
        pos_col += static_cast<long>(line.size());
        // The field goes on on the next line. `line` views `buffer`, which is refilled.
        lines.next(buffer);
        line = buffer;
        if (!line.empty()) {
          ++pos_line;
          pos_col = 1;
        }
      } else {
        return parse_error(record_line, pos_line, pos_col, errc::quote);
      }
    }
  }
}

}  // namespace platform::csv

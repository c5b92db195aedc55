#include "platform/csv/reader.h"

#include <fmt/format.h>

#include "platform/text/rune.h"

namespace platform::csv {
namespace {

// A line as Go's csv reader sees it: its bytes without the line end, and whether a '\n'
// ended it ("\r\n" reads as "\n"; a last line without one loses a trailing '\r'). Views
// into the text: the record's fields are views into these.
struct Line {
  std::string_view text;
  bool newline = false;
  // The line's length as Go counts it, its '\n' included.
  std::size_t size() const { return text.size() + (newline ? 1 : 0); }
};

class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  // False at the end of the text (the line count still moves on, as Go's does).
  bool next(Line& line) {
    ++number_;
    line = {};
    if (rest_.empty()) return false;
    const std::size_t nl = rest_.find('\n');
    line.newline = nl != std::string_view::npos;
    line.text = rest_.substr(0, nl);
    rest_.remove_prefix(line.newline ? nl + 1 : rest_.size());
    if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
    return true;
  }
  int number() const { return number_; }

 private:
  std::string_view rest_;
  int number_ = 0;
};

// Bytes of leading white space in text.
std::size_t leading_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {  // most fields start with ASCII: no decoding, no call
      if (c != ' ' && (c < '\t' || c > '\r')) break;
      ++i;
      continue;
    }
    text::Rune r = text::decode_rune(text.substr(i));
    if (!r.valid || !text::is_space(r.code)) break;
    i += r.size;
  }
  return i;
}

// Where the first `comma` or '"' stands in text (npos: neither). One pass over both bytes
// rather than a search for each: the fields of hostile lists are a byte or two long, where
// the set-up of a library search costs more than the search.
std::size_t find_comma_or_quote(std::string_view text, char comma) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == comma || text[i] == '"') return i;
  }
  return std::string_view::npos;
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

Error detail::for_each_field(std::string_view text, const Options& options, FieldSink sink,
                             void* context) {
  Lines lines(text);
  Line line;
  // Skip empty lines; a text of nothing else has no record.
  bool more = false;
  while ((more = lines.next(line)) && line.text.empty()) {
  }
  if (!more) return Error(make_error_code(errc::eof));

  const int record_line = lines.number();
  int pos_line = record_line;
  long pos_col = 1;
  std::string unquoted;  // the quoted field being read, reused from field to field
  while (true) {
    if (options.trim_leading_space) {
      const std::size_t i = leading_space(line.text);
      line.text.remove_prefix(i);
      pos_col += static_cast<long>(i);
      // White space up to the line end takes the '\n' too (not counted as a column).
      if (line.text.empty()) line.newline = false;
    }
    if (line.text.empty() || line.text.front() != '"') {
      const std::size_t comma = find_comma_or_quote(line.text, options.comma);
      if (comma != std::string_view::npos && line.text[comma] == '"') {
        return parse_error(record_line, lines.number(), pos_col + static_cast<long>(comma),
                           errc::bare_quote);
      }
      const std::string_view field = line.text.substr(0, comma);
      sink(context, field);
      if (comma == std::string_view::npos) return Error();
      line.text.remove_prefix(comma + 1);
      pos_col += static_cast<long>(comma + 1);
      continue;
    }

    // A quoted field, possibly over several lines.
    unquoted.clear();
    line.text.remove_prefix(1);
    pos_col += 1;
    while (true) {
      const std::size_t quote = line.text.find('"');
      if (quote != std::string_view::npos) {
        unquoted.append(line.text.substr(0, quote));
        line.text.remove_prefix(quote + 1);
        pos_col += static_cast<long>(quote + 1);
        if (!line.text.empty() && line.text.front() == '"') {  // "" stands for one quote
          unquoted.push_back('"');
          line.text.remove_prefix(1);
          pos_col += 1;
        } else if (!line.text.empty() && line.text.front() == options.comma) {
          line.text.remove_prefix(1);
          pos_col += 1;
          sink(context, unquoted);
          break;
        } else if (line.text.empty()) {
          sink(context, unquoted);
          return Error();
        } else {
          return parse_error(record_line, lines.number(), pos_col - 1, errc::quote);
        }
      } else if (line.size() > 0) {
        unquoted.append(line.text);
        if (line.newline) unquoted.push_back('\n');
        pos_col += static_cast<long>(line.size());
        // The field goes on on the next line.
        lines.next(line);
        if (line.size() > 0) {
          ++pos_line;
          pos_col = 1;
        }
      } else {
        return parse_error(record_line, pos_line, pos_col, errc::quote);
      }
    }
  }
}

Result<std::vector<std::string>> read_record(std::string_view text, const Options& options) {
  std::vector<std::string> fields;
  Error error =
      for_each_field(text, options, [&](std::string_view field) { fields.emplace_back(field); });
  if (error) return error;
  return fields;
}

}  // namespace platform::csv

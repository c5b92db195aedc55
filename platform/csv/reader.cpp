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

struct FieldReader::State {
  explicit State(std::string_view text) : lines(text) {}
  Lines lines;
  Line line;
  int record_line = 0;
  int pos_line = 0;
  long pos_col = 1;
  std::string unquoted;  // the quoted field being read, reused from field to field
};

FieldReader::FieldReader(std::string_view text, const Options& options)
    : options_(options), state_(std::make_unique<State>(text)) {}

FieldReader::~FieldReader() = default;

bool FieldReader::next(std::string_view& field) {
  if (!read_field(field)) return false;
  read_ += field.size() + 1;
  return true;
}

bool FieldReader::read_field(std::string_view& field) {
  if (done_) return false;
  State& st = *state_;
  if (!started_) {
    started_ = true;
    // Skip empty lines; a text of nothing else has no record.
    bool more = false;
    while ((more = st.lines.next(st.line)) && st.line.text.empty()) {
    }
    if (!more) return fail(Error(make_error_code(errc::eof)));
    st.record_line = st.lines.number();
    st.pos_line = st.record_line;
  }
  if (last_) {
    done_ = true;
    return false;
  }
  Line& line = st.line;
  if (options_.trim_leading_space) {
    const std::size_t i = leading_space(line.text);
    line.text.remove_prefix(i);
    st.pos_col += static_cast<long>(i);
    // White space up to the line end takes the '\n' too (not counted as a column).
    if (line.text.empty()) line.newline = false;
  }
  if (line.text.empty() || line.text.front() != '"') {
    const std::size_t comma = find_comma_or_quote(line.text, options_.comma);
    if (comma != std::string_view::npos && line.text[comma] == '"') {
      return fail(parse_error(st.record_line, st.lines.number(),
                              st.pos_col + static_cast<long>(comma), errc::bare_quote));
    }
    field = line.text.substr(0, comma);
    if (comma == std::string_view::npos) {
      last_ = true;
      return true;
    }
    line.text.remove_prefix(comma + 1);
    st.pos_col += static_cast<long>(comma + 1);
    return true;
  }

  // A quoted field, possibly over several lines.
  st.unquoted.clear();
  line.text.remove_prefix(1);
  st.pos_col += 1;
  while (true) {
    const std::size_t quote = line.text.find('"');
    if (quote != std::string_view::npos) {
      st.unquoted.append(line.text.substr(0, quote));
      line.text.remove_prefix(quote + 1);
      st.pos_col += static_cast<long>(quote + 1);
      if (!line.text.empty() && line.text.front() == '"') {  // "" stands for one quote
        st.unquoted.push_back('"');
        line.text.remove_prefix(1);
        st.pos_col += 1;
      } else if (!line.text.empty() && line.text.front() == options_.comma) {
        line.text.remove_prefix(1);
        st.pos_col += 1;
        field = st.unquoted;
        return true;
      } else if (line.text.empty()) {
        field = st.unquoted;
        last_ = true;
        return true;
      } else {
        return fail(parse_error(st.record_line, st.lines.number(), st.pos_col - 1, errc::quote));
      }
    } else if (line.size() > 0) {
      st.unquoted.append(line.text);
      if (line.newline) st.unquoted.push_back('\n');
      st.pos_col += static_cast<long>(line.size());
      // The field goes on on the next line.
      st.lines.next(line);
      if (line.size() > 0) {
        ++st.pos_line;
        st.pos_col = 1;
      }
    } else {
      return fail(parse_error(st.record_line, st.pos_line, st.pos_col, errc::quote));
    }
  }
}

std::size_t FieldReader::skip_empty() {
  if (!started_ || last_ || done_) return 0;
  State& st = *state_;
  std::string_view& text = st.line.text;
  std::size_t n = 0;
  while (n < text.size() && text[n] == options_.comma) ++n;
  text.remove_prefix(n);
  st.pos_col += static_cast<long>(n);
  read_ += n;
  return n;
}

bool FieldReader::fail(Error error) {
  error_ = std::move(error);
  done_ = true;
  return false;
}

Error detail::for_each_field(std::string_view text, const Options& options, FieldSink sink,
                             void* context) {
  FieldReader reader(text, options);
  std::string_view field;
  while (reader.next(field)) sink(context, field);
  return reader.error();
}

Result<std::vector<std::string>> read_record(std::string_view text, const Options& options) {
  std::vector<std::string> fields;
  Error error =
      for_each_field(text, options, [&](std::string_view field) { fields.emplace_back(field); });
  if (error) return error;
  return fields;
}

}  // namespace platform::csv

/*
 * Checks a JSON text in one left-to-right pass and stops at the first error. The loop in run()
 * picks what the grammar allows next, and its helpers consume the bytes, moving pos_ on and
 * recording a failure in error_, which ends the loop. Open brackets are kept in stack_, so the
 * state after a value depends on what encloses it. A Checker serves one text, as its position and
 * error are not reset.
 */
#include "platform/json/syntax.h"

#include <fmt/format.h>

#include <vector>

#include "platform/json/escape.h"
#include "platform/text/rune.h"

namespace platform::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// How Go's quoteChar shows a byte: the byte read as the code point U+00XX and quoted the way
// strconv.Quote does, between single quotes.
std::string quote_char(unsigned char c) {
  // Between single quotes only the single quote needs a backslash; the double quote stands bare.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  switch (c) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  // U+0080..U+009F, the no-break space and the soft hyphen are not printable for Go.
  if (c < 0xA0 || c == 0xA0 || c == 0xAD) return fmt::format("'\\u{:04x}'", c);
  char utf8[4];
  // A byte of a multi-byte character is shown on its own: a stray é (0xC3 0xA9) is reported by its
  // first byte, as 'Ã' (U+00C3).
  return fmt::format("'{}'", std::string_view(utf8, text::encode_rune(c, utf8)));
}

class Checker {
 public:
  explicit Checker(std::string_view text) : s_(text) {}

  // A loop over grammar states with an explicit stack of open containers, so deep nesting
  // costs heap, not stack.
  std::optional<SyntaxError> run() {
    enum class State { value, after_value, array_first, object_first, object_key };
    State state = State::value;
    while (!error_) {
      skip_space();
      switch (state) {
        case State::value: {
          if (pos_ == s_.size()) return end_of_input();
          const char c = s_[pos_];
          // Set before the token is read: scalars keep it, and a bracket overrides it once pushed.
          // After a failure the state no longer matters, since error_ ends the loop.
          state = State::after_value;
          if (c == '{') {
            if (push('{')) state = State::object_first;
          } else if (c == '[') {
            if (push('[')) state = State::array_first;
          } else if (c == '"') {
            string();
          } else if (c == 't') {
            literal("true");
          } else if (c == 'f') {
            literal("false");
          } else if (c == 'n') {
            literal("null");
          } else if (c == '-' || is_digit(c)) {
            number();
          } else {
            fail("looking for beginning of value");
          }
          break;
        }
        case State::array_first:
          // Only here may ']' stand in place of a value. After a comma the state is value, so
          // "[1,]" fails at ']' with "looking for beginning of value".
          state = close_if(']') ? State::after_value : State::value;
          break;
        case State::object_first:
          state = close_if('}') ? State::after_value : State::object_key;
          break;
        case State::object_key:
          key();
          state = State::value;
          break;
        case State::after_value: {
          // With no container open the one top-level value is complete, so only the end of the
          // text may follow.
          if (stack_.empty()) {
            if (pos_ < s_.size()) fail("after top-level value");
            return error_;
          }
          if (pos_ == s_.size()) return end_of_input();
          const char c = s_[pos_];
          const bool object = stack_.back() == '{';
          if (c == ',') {
            ++pos_;
            state = object ? State::object_key : State::value;
          } else if (!close_if(object ? '}' : ']')) {
            fail(object ? "after object key:value pair" : "after array element");
          }
          break;
        }
      }
    }
    return error_;
  }

 private:
  // Callers pass the closer that matches the top of stack_, which must not be empty: a match pops
  // it.
  bool close_if(char c) {
    if (pos_ == s_.size() || s_[pos_] != c) return false;
    ++pos_;
    stack_.pop_back();
    return true;
  }

  // An object key and its colon.
  void key() {
    if (pos_ == s_.size()) return end_of_input_void();
    if (s_[pos_] != '"') return fail("looking for beginning of object key string");
    if (!string()) return;
    skip_space();
    if (pos_ == s_.size()) return end_of_input_void();
    if (s_[pos_] != ':') return fail("after object key");
    ++pos_;
  }

  bool push(char kind) {
    // The 10001st open bracket fails, with pos_ still on it as the offset.
    if (stack_.size() >= max_depth) {
      error_ = SyntaxError{"exceeded max depth", pos_};
      return false;
    }
    stack_.push_back(kind);
    ++pos_;
    return true;
  }

  bool string() {
    ++pos_;  // the opening quote
    while (pos_ < s_.size()) {
      // Unsigned, so that bytes from 0x80 up don't compare as below 0x20.
      const unsigned char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("in string literal"), false;
      if (c != '\\') {
        ++pos_;
        continue;
      }
      if (++pos_ == s_.size()) break;
      const char e = s_[pos_];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (++pos_ == s_.size()) return end_of_input_void(), false;
          if (detail::hex_digit(static_cast<unsigned char>(s_[pos_])) < 0) {
            return fail("in \\u hexadecimal character escape"), false;
          }
        }
        // The loop stops on the fourth digit, not past it.
        ++pos_;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                 e == 'r' || e == 't') {
        ++pos_;
      } else {
        return fail("in string escape code"), false;
      }
    }
    end_of_input_void();
    return false;
  }

  void number() {
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ == s_.size()) return end_of_input_void();
      if (!is_digit(s_[pos_])) return fail("in numeric literal");
    }
    // A leading zero ends the integer part: in "[01]" the number is "0", and run() then reports
    // '1' "after array element".
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ == s_.size()) return end_of_input_void();
      if (!is_digit(s_[pos_])) return fail("after decimal point in numeric literal");
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ == s_.size()) return end_of_input_void();
      if (!is_digit(s_[pos_])) return fail("in exponent of numeric literal");
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    }
  }

  void literal(std::string_view word) {
    // The caller has matched the first letter. "trve" fails at k = 2, offset 2, with "in literal
    // true (expecting 'u')"; "tru" is an unexpected end.
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (pos_ + k == s_.size()) {
        pos_ += k;
        return end_of_input_void();
      }
      if (s_[pos_ + k] != word[k]) {
        pos_ += k;
        return fail(fmt::format("in literal {} (expecting {})", word,
                                quote_char(static_cast<unsigned char>(word[k]))));
      }
    }
    pos_ += word.size();
  }

  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }

  // pos_ must be on the offending byte, as both the message and the offset are taken from it.
  void fail(std::string_view context) {
    if (pos_ == s_.size()) return end_of_input_void();
    error_ = SyntaxError{fmt::format("invalid character {} {}",
                                     quote_char(static_cast<unsigned char>(s_[pos_])), context),
                         pos_};
  }
  void end_of_input_void() {
    // Keeps an error already recorded, and gives the text's size as the offset wherever pos_
    // stands.
    if (!error_) error_ = SyntaxError{"unexpected end of JSON input", s_.size()};
  }
  std::optional<SyntaxError> end_of_input() {
    end_of_input_void();
    return error_;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<char> stack_;  // '{' or '[' per open container
  std::optional<SyntaxError> error_;
};

}  // namespace

// The text is only viewed during the call; the error returned owns its message. An empty text
// gives "unexpected end of JSON input" at offset 0.
std::optional<SyntaxError> check_syntax(std::string_view text) { return Checker(text).run(); }

}  // namespace platform::json

#include "platform/json/reencode.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/json/escape.h"
#include "platform/json/member_order.h"
#include "platform/json/scan.h"
#include "platform/json/syntax.h"
#include "platform/json/writer.h"
#include "platform/text/rune.h"

// A reader of our own rather than Boost.JSON's: writing any JSON again with sorted keys
// through the library means building a tree first (Boost's value, or our Any fed by its SAX
// parser) and walking it again, which measured at a third of the throughput we need. Here
// one pass checks the text and writes each value as it is read; an object's members land in
// the output in document order and are put in key order when the object closes. What this
// pass does not take (errors above all, whose texts come from the decoder's path) goes to
// the tree path, so both ways give the same bytes.

namespace platform::json::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The text of a key as the decoder hands it on: escapes resolved, invalid UTF-8 bytes as
// U+FFFD. [p, end) is the inside of a string already checked by Reencoder::string.
void decode_string(const unsigned char* p, const unsigned char* end, std::string& out) {
  while (p < end) {
    const unsigned char c = *p;
    if (c == '\\') {
      std::uint32_t cp = 0;
      p = read_escape(p, end, cp);
      char b[4];
      out.append(b, text::encode_rune(cp, b));
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++p;
    } else {
      const text::Rune rune =
          text::decode_rune({reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)});
      if (rune.valid) {
        out.append(reinterpret_cast<const char*>(p), rune.size);
      } else {
        out.append("\xEF\xBF\xBD");
      }
      p += rune.size;
    }
  }
}

class Reencoder {
 public:
  Reencoder(std::string_view in, std::string& out)
      : begin_(reinterpret_cast<const unsigned char*>(in.data())),
        p_(begin_),
        end_(begin_ + in.size()),
        out_(out),
        pos_(out.size()),
        // Reordering copies an object's members once per unsorted object around them; past
        // this many bytes (deep nests of unsorted objects) the tree path is cheaper.
        move_budget_(4 * in.size() + 4096) {}

  bool run() { return run_step(static_cast<std::size_t>(end_ - p_)) == Run::done; }

  // run() in steps: reads on until it is past step_bytes more of the text, then pauses
  // between two values (a long string or an object's sorting is done whole).
  enum class Run { paused, done, failed };
  Run run_step(std::size_t step_bytes) {
    const auto rest = static_cast<std::size_t>(end_ - p_);
    if (!started_) {
      out_.reserve(pos_ + rest + 64);
      skip_space();
      started_ = true;
    }
    // Written through a cursor into the string's spare room rather than by appends, which
    // cost a capacity check and a call per piece; cut to size at the end. The room is made a
    // step ahead at a time: making it all at once would write the whole size in one step.
    const std::size_t room = pos_ + std::min(rest, 2 * step_bytes) + 64;
    if (out_.size() < room) out_.resize(room);
    pause_at_ = p_ + std::min(step_bytes, rest);
    const Run r = read();
    if (r != Run::paused) out_.resize(pos_);
    return r;
  }

 private:
  Run read() {
    for (;;) {
      if (p_ >= pause_at_ && p_ != end_) return Run::paused;
      Step step;
      do {
        step = value();
      } while (step == Step::more);
      if (step == Step::error) return Run::failed;
      // After a value: close what ends here, or move to the next element or member.
      for (;;) {
        skip_space();
        if (stack_.empty()) return p_ == end_ ? Run::done : Run::failed;
        if (p_ == end_) return Run::failed;
        const unsigned char c = *p_++;
        if (stack_.back().object) {
          members_.back().end = pos_;
          if (c == ',') {
            put(',');
            skip_space();
            if (!key()) return Run::failed;
            break;
          }
          if (c != '}' || !close_object()) return Run::failed;
        } else {
          if (c == ',') {
            put(',');
            skip_space();
            break;
          }
          if (c != ']') return Run::failed;
          put(']');
          stack_.pop_back();
        }
      }
    }
  }

  struct Member {
    std::size_t key;  // the decoded key: an offset in the input, or in keys_ when decoded
    std::size_t key_size;
    bool key_decoded;
    std::uint64_t prefix;    // the key's first 8 bytes, big-endian, zero-padded
    std::size_t begin, end;  // the member's text `"key":value` in out_
  };
  struct Open {
    bool object;
    std::size_t members;  // the first member of this object in members_
    std::size_t out;      // where its '{' is in out_
    std::size_t keys;     // the size of keys_ when it opened
  };

  // What reading a value at p_ came to: written whole, or a container opened whose first
  // value comes next (so that nesting loops in run() rather than recursing here).
  enum class Step { error, done, more };

  // One value at p_, white space before it skipped.
  Step value() {
    if (p_ == end_) return Step::error;
    bool ok;
    switch (*p_) {
      case '{':
        if (!open(true)) return Step::error;
        skip_space();
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          return close_object() ? Step::done : Step::error;
        }
        return key() ? Step::more : Step::error;
      case '[':
        if (!open(false)) return Step::error;
        skip_space();
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          put(']');
          stack_.pop_back();
          return Step::done;
        }
        return Step::more;
      case '"': {
        bool verbatim;
        ok = string(verbatim);
        break;
      }
      case 't':
        ok = literal("true");
        break;
      case 'f':
        ok = literal("false");
        break;
      case 'n':
        ok = literal("null");
        break;
      default:
        ok = number();
        break;
    }
    return ok ? Step::done : Step::error;
  }

  bool open(bool object) {
    // Go's limit; one level more is an error, whose text the tree path gives.
    if (stack_.size() >= max_depth) return false;
    stack_.push_back({object, members_.size(), pos_, keys_.size()});
    put(object ? '{' : '[');
    ++p_;
    return true;
  }

  // A member's key and its colon, white space after them skipped: its value comes next.
  bool key() {
    if (p_ == end_ || *p_ != '"') return false;
    Member m{};
    m.begin = pos_;
    const unsigned char* inside = p_ + 1;
    bool verbatim;
    if (!string(verbatim)) return false;
    const unsigned char* close = p_ - 1;
    if (verbatim) {
      m.key = static_cast<std::size_t>(inside - begin_);
      m.key_size = static_cast<std::size_t>(close - inside);
    } else {
      m.key = keys_.size();
      decode_string(inside, close, keys_);
      m.key_size = keys_.size() - m.key;
      m.key_decoded = true;
    }
    const std::string_view k = key_of(m);
    std::uint64_t head = 0;
    std::memcpy(&head, k.data(), std::min<std::size_t>(k.size(), 8));
    // The first byte most significant, so that prefixes compare as the bytes do.
    if constexpr (std::endian::native == std::endian::little) head = __builtin_bswap64(head);
    m.prefix = head;
    members_.push_back(m);
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    put(':');
    skip_space();
    return true;
  }

  std::string_view key_of(const Member& m) const {
    const char* base = m.key_decoded ? keys_.data() : reinterpret_cast<const char*>(begin_);
    return {base + m.key, m.key_size};
  }

  // Puts the members of the object that closes in key order, the later of equal keys
  // winning, and closes it.
  bool close_object() {
    const Open o = stack_.back();
    stack_.pop_back();
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(o.members);
    const auto last = members_.end();
    // Byte order of the keys; most keys differ in their first 8 bytes.
    const auto less = [this](const Member& a, const Member& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return key_of(a) < key_of(b);
    };
    if (!in_member_order(first, last, less)) {
      const std::size_t from = o.out + 1;
      const std::size_t size = pos_ - from;
      if (size > move_budget_) return false;
      move_budget_ -= size;
      const auto kept = sort_members(first, last, less, [this](const Member& a, const Member& b) {
        return a.prefix == b.prefix && key_of(a) == key_of(b);
      });
      scratch_.assign(out_, from, size);
      pos_ = from;
      for (auto m = first; m != kept; ++m) {
        if (m != first) put(',');
        put(scratch_.data() + (m->begin - from), m->end - m->begin);
      }
    }
    put('}');
    members_.erase(first, last);
    keys_.resize(o.keys);
    return true;
  }

  // A string at p_ (its opening quote), written with the writer's rules as the decoded text
  // would be. verbatim tells whether the decoded text is the bytes between the quotes.
  bool string(bool& verbatim) {
    verbatim = true;
    const unsigned char* start = p_++;  // first byte not yet copied: the opening quote
    // The common case: nothing to change up to the closing quote.
    p_ += plain_prefix(p_, static_cast<std::size_t>(end_ - p_));
    if (p_ != end_ && *p_ == '"') {
      ++p_;
      copy(start, static_cast<std::size_t>(p_ - start));
      return true;
    }
    for (;;) {
      p_ += plain_prefix(p_, static_cast<std::size_t>(end_ - p_));
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const text::Rune rune = text::decode_rune(
            {reinterpret_cast<const char*>(p_), static_cast<std::size_t>(end_ - p_)});
        const bool separator = rune.code == 0x2028 || rune.code == 0x2029;
        if (rune.valid && !separator) {
          p_ += rune.size;
          continue;
        }
        flush(start);
        if (!rune.valid) {
          // The decoder reads an invalid byte as U+FFFD, which the writer then keeps.
          verbatim = false;
          put("\xEF\xBF\xBD", 3);
        } else {
          put(rune.code == 0x2028 ? "\\u2028" : "\\u2029", 6);
        }
        p_ += rune.size;
        start = p_;
        continue;
      }
      flush(start);
      if (c == '\\') {
        verbatim = false;
        std::uint32_t cp = 0;
        const unsigned char* next = read_escape(p_, end_, cp);
        if (!next) return false;
        put_code_point(cp);
        p_ = next;
      } else {
        put_code_point(c);  // '<', '>', '&'
        ++p_;
      }
      start = p_;
    }
    ++p_;
    flush(start);
    return true;
  }

  // Room for n more bytes at pos_.
  void reserve(std::size_t n) {
    if (out_.size() - pos_ < n) out_.resize(std::max(2 * out_.size(), pos_ + n));
  }
  void put(char c) {
    reserve(1);
    out_[pos_++] = c;
  }
  // put() of a short run from the input: one 16-byte move where both sides have room.
  void copy(const unsigned char* p, std::size_t n) {
    if (n <= 16 && end_ - p >= 16 && out_.size() - pos_ >= 16) {
      std::memcpy(out_.data() + pos_, p, 16);
      pos_ += n;
    } else {
      put(reinterpret_cast<const char*>(p), n);
    }
  }
  void put(const char* p, std::size_t n) {
    reserve(n);
    std::memcpy(out_.data() + pos_, p, n);
    pos_ += n;
  }

  // What a string's code point becomes once read and written again, as encode_string
  // writes the decoded text.
  void put_code_point(std::uint32_t cp) {
    if (cp < 0x80) {
      const char kind = kEscapeKind[cp];
      if (kind == 0) {
        put(static_cast<char>(cp));
      } else if (kind == 'u') {
        const char text[] = {'\\', 'u', '0', '0', kHex[cp >> 4], kHex[cp & 0xF]};
        put(text, sizeof text);
      } else {
        const char text[] = {'\\', kind};
        put(text, 2);
      }
    } else if (cp == 0x2028 || cp == 0x2029) {
      put(cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
    } else {
      char b[4];
      put(b, text::encode_rune(cp, b));
    }
  }

  void flush(const unsigned char* start) {
    put(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    put(word.data(), word.size());
    return true;
  }

  // A number, read as float64 and written in its shortest form.
  bool number() {
    const unsigned char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    const unsigned char* int_begin = p_;
    if (*p_ == '0') {
      ++p_;
    } else if (is_digit(*p_)) {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    const unsigned char* int_end = p_;
    const unsigned char* frac_end = p_;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      frac_end = p_;
    }
    const unsigned char* exp_begin = p_;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const char* text = reinterpret_cast<const char*>(start);
    const std::size_t size = static_cast<std::size_t>(p_ - start);
    // An integer of up to 15 digits is an exact double, and its shortest form is its own
    // text (without leading zeros, which JSON has none of; "-0" stays "-0").
    if (frac_end == int_end && exp_begin == p_ && int_end - int_begin <= 15) {
      put(text, size);
      return true;
    }
    if (short_decimal(negative, int_begin, int_end, frac_end, exp_begin)) return true;
    double v;
    auto [ptr, ec] = std::from_chars(text, text + size, v);
    // Out of range (beyond float64, or so small it reads as zero): the tree path decides.
    if (ec != std::errc() || ptr != text + size) return false;
    number_.clear();
    encode_number(number_, v);
    put(number_.data(), number_.size());
    return true;
  }

  // Writes a number of at most 15 significant digits whose value lies in the range Go
  // writes without an exponent (1e-6 <= |x| < 1e21), or zero; false for any other. Such a
  // decimal reads to a double that no other decimal of at most 15 digits reads to (DBL_DIG),
  // so its shortest round-trip form is its own digits without the zeros around them: what
  // encode_number would find through from_chars and to_chars, without either.
  bool short_decimal(bool negative, const unsigned char* int_begin, const unsigned char* int_end,
                     const unsigned char* frac_end, const unsigned char* exp_begin) {
    int exponent = 0;
    if (exp_begin != p_) {
      const unsigned char* e = exp_begin + 1;
      const bool minus = *e == '-';
      if (*e == '+' || *e == '-') ++e;
      if (p_ - e > 4) return false;
      for (; e != p_; ++e) exponent = exponent * 10 + (*e - '0');
      if (minus) exponent = -exponent;
    }
    // The digits of the integer and fraction parts in one run, skipping the point.
    const unsigned char* frac_begin = int_end + 1;
    const auto at = [&](std::ptrdiff_t i) {
      const std::ptrdiff_t n_int = int_end - int_begin;
      return i < n_int ? int_begin[i] : frac_begin[i - n_int];
    };
    const std::ptrdiff_t n_int = int_end - int_begin;
    const std::ptrdiff_t total = n_int + (frac_end == int_end ? 0 : frac_end - frac_begin);
    std::ptrdiff_t first = 0;
    while (first < total && at(first) == '0') ++first;
    if (first == total) {
      // Zero keeps its sign, as from_chars and encode_number keep it.
      put(negative ? "-0" : "0", negative ? 2 : 1);
      return true;
    }
    std::ptrdiff_t last = total - 1;
    while (at(last) == '0') --last;
    const std::ptrdiff_t count = last - first + 1;
    if (count > 15) return false;
    // The power of ten of the first significant digit.
    const std::ptrdiff_t exp10 = n_int - 1 - first + exponent;
    if (exp10 < -6 || exp10 > 20) return false;
    char buffer[48];
    std::size_t n = 0;
    if (negative) buffer[n++] = '-';
    if (exp10 < 0) {
      buffer[n++] = '0';
      buffer[n++] = '.';
      for (std::ptrdiff_t k = 0; k < -exp10 - 1; ++k) buffer[n++] = '0';
      for (std::ptrdiff_t i = first; i <= last; ++i) buffer[n++] = static_cast<char>(at(i));
    } else {
      for (std::ptrdiff_t k = 0; k < count; ++k) {
        if (k == exp10 + 1) buffer[n++] = '.';
        buffer[n++] = static_cast<char>(at(first + k));
      }
      for (std::ptrdiff_t k = count; k <= exp10; ++k) buffer[n++] = '0';
    }
    put(buffer, n);
    return true;
  }

  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  const unsigned char* pause_at_ = nullptr;
  bool started_ = false;
  std::string& out_;
  std::size_t pos_;  // the end of what is written in out_
  std::size_t move_budget_;
  std::vector<Open> stack_;
  std::vector<Member> members_;  // of every open object, innermost last
  std::string keys_;             // keys whose decoded text differs from their bytes
  std::string scratch_;
  std::string number_;
};

}  // namespace

bool reencode_any_fast(std::string_view json, std::string& out) {
  return Reencoder(json, out).run();
}

struct SteppedReencodeFast::State {
  State(std::string_view json, std::string& out) : pass(json, out) {}
  Reencoder pass;
};

SteppedReencodeFast::SteppedReencodeFast(std::string_view json, std::string& out,
                                         std::size_t step_bytes)
    : json_(json), out_(out), step_bytes_(step_bytes == 0 ? 1 : step_bytes) {}

SteppedReencodeFast::~SteppedReencodeFast() = default;

bool SteppedReencodeFast::step() {
  if (done_) return true;
  try {
    if (!state_) state_ = std::make_unique<State>(json_, out_);
    const auto r = state_->pass.run_step(step_bytes_);
    if (r == Reencoder::Run::paused) return false;
    taken_ = r == Reencoder::Run::done;
  } catch (const std::bad_alloc&) {
    taken_ = false;  // the tree path tells
  }
  done_ = true;
  state_.reset();
  return true;
}

}  // namespace platform::json::detail

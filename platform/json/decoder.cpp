#include "platform/json/decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>

#include "platform/json/error.h"
#include "platform/json/escape.h"
#include "platform/json/syntax.h"
#include "platform/json/writer.h"
#include "platform/text/rune.h"

namespace platform::json::detail {
namespace {

std::string no_type_name() { return {}; }
void skip_scalar(Decoder&, void*, const Scalar&) {}
bool skip_begin(Decoder&, Frame&) { return true; }
Slot skip_key(Decoder&, Frame&, std::string_view) { return skip(); }
Slot skip_element(Decoder&, Frame&) { return skip(); }

// Most texts are ASCII, which needs no UTF-8 repair: tell so without a call.
bool ascii(std::string_view s) {
  std::size_t i = 0;
  std::uint64_t any = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    any |= word;
  }
  if (s.size() >= 8) {
    // The last eight bytes, overlapping what was read, in place of a loop over the tail.
    std::uint64_t word;
    std::memcpy(&word, s.data() + s.size() - 8, 8);
    any |= word;
  } else {
    for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  }
  return (any & 0x8080808080808080ull) == 0;
}

std::string_view repair(std::string_view s, std::string& buffer) {
  return ascii(s) ? s : text::replace_invalid(s, buffer);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Go reads a \u escape of a lone UTF-16 surrogate as U+FFFD; Boost.JSON 1.81 refuses it
// (illegal_leading_surrogate / illegal_trailing_surrogate) whatever the options. This
// rewrites such escapes to \ufffd, which has the same length, so offsets stay the same.
// Returns false when there was nothing to rewrite.
bool replace_lone_surrogates(std::string_view s, std::string& out) {
  out.assign(s);
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = begin + s.size();
  bool changed = false;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = unicode_escape(begin + i, end);
    if (unit < 0) {
      ++i;  // a two-byte escape such as \" or \\ .
      continue;
    }
    if (is_high_surrogate(unit) && is_low_surrogate(unicode_escape(begin + i + 6, end))) {
      i += 11;  // a valid pair
      continue;
    }
    if (is_surrogate(unit)) {
      out.replace(i, 6, "\\ufffd");
      changed = true;
    }
    i += 5;
  }
  return changed;
}

// Token scanning for Decoder::copy_value(), over text the parser has taken up to the
// token being read; the rest may be anything (the parse fails later then), so every step
// stays within [p, end) and moves on by at least one byte.

const char* skip_separators(const char* p, const char* end) {
  while (p < end && (is_space(*p) || *p == ',' || *p == ':')) ++p;
  return p;
}

// p is at the opening quote; returns the byte after the closing one.
const char* string_end(const char* p, const char* end) {
  for (++p; p < end; ++p) {
    if (*p == '"') return p + 1;
    if (*p == '\\') ++p;
  }
  return end;
}

// p is at the start of a token (a string, a bracket, a number or a literal); returns the
// byte after it.
const char* token_end(const char* p, const char* end) {
  if (p == end) return end;
  switch (*p) {
    case '"':
      return string_end(p, end);
    case '{':
    case '}':
    case '[':
    case ']':
      return p + 1;
    default: {
      const char* q = p;
      // Numbers and the literals true, false and null.
      while (q < end && ((*q >= '0' && *q <= '9') || (*q >= 'a' && *q <= 'z') ||
                         (*q >= 'A' && *q <= 'Z') || *q == '-' || *q == '+' || *q == '.')) {
        ++q;
      }
      return q == p ? p + 1 : q;
    }
  }
}

boost::json::parse_options parse_options() {
  boost::json::parse_options options;
  options.max_depth = max_depth;
  // Go reads invalid UTF-8 in strings (as U+FFFD); the handler repairs it.
  options.allow_invalid_utf8 = true;
  return options;
}

// After the first value, which ends at `end`, only white space may follow.
void check_rest(std::string_view json, std::size_t end, boost::system::error_code& ec) {
  while (end < json.size() && is_space(json[end])) ++end;
  if (end != json.size()) ec = boost::json::error::extra_data;
}

// parse() reads json; original, of the same length, is the caller's text (raw values are
// copied from it).
Attempt parse(std::string_view json, Slot root, const char* original) {
  boost::json::basic_parser<Decoder> parser(parse_options(), root, json, original);
  Attempt a;
  a.consumed = parser.write_some(false, json.data(), json.size(), a.ec);
  if (!a.ec) check_rest(json, a.consumed, a.ec);
  a.error = parser.handler().error();
  return a;
}

// The error of a failed first attempt at json, as decode() gives it.
Error explain(std::string_view json, Slot root, Attempt a, std::size_t* offset) {
  if (!a.ec) {
    if (a.error && offset) *offset = json.size();
    return a.error;
  }
  if (auto syntax = check_syntax(json)) {
    if (offset) *offset = syntax->offset;
    return Error(errc::syntax, std::move(syntax->message));
  }
  // Valid JSON for Go that Boost.JSON refused.
  std::string rewritten;
  if (replace_lone_surrogates(json, rewritten)) {
    Attempt again = parse(rewritten, root, json.data());
    if (!again.ec) {
      if (again.error && offset) *offset = json.size();
      return again.error;
    }
    a = again;
  }
  if (offset) *offset = a.consumed;
  return Error(errc::syntax, fmt::format("json: {} at offset {}", a.ec.message(), a.consumed));
}

Error out_of_memory() { return Error(make_error_code(boost::system::errc::not_enough_memory)); }

}  // namespace

const Ops skip_ops = {no_type_name, skip_scalar,  skip_begin, skip_begin,
                      skip_key,     skip_element, nullptr};

void Decoder::copy_value(std::string& out) {
  const char* p = cursor_;
  for (std::ptrdiff_t n = tokens_; n > 0; --n) p = token_end(skip_separators(p, end_), end_);
  p = skip_separators(p, end_);
  std::size_t count = 0;
  const std::size_t used =
      compact_value(out, std::string_view(original_ + (p - base_), end_ - p), count);
  // The events of the value's tokens are still to come, the first one's included: once they
  // are counted, the cursor is where they end.
  cursor_ = p + used;
  tokens_ = -static_cast<std::ptrdiff_t>(count);
}

void Decoder::mismatch(std::string_view json_value, const Ops& type) {
  if (error_) return;
  // Go names the innermost record whose member is being read and the path of members from
  // the top ("Server.website.status"); elements and map values add nothing to the path.
  std::string path;
  const Ops* record = nullptr;
  for (const Frame& f : frames_) {
    if (!f.object || f.field.empty()) continue;
    if (!path.empty()) path += '.';
    path.append(f.field);
    record = f.record;
  }
  std::string text = fmt::format("json: cannot unmarshal {} into Go ", json_value);
  if (record) {
    std::string name = record->type_name();
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(0, dot + 1);
    text += fmt::format("struct field {}.{}", name, path);
  } else {
    text += "value";
  }
  text += fmt::format(" of type {}", type.type_name());
  error_ = Error(errc::type, std::move(text));
}

void Decoder::mismatch(const Scalar& value, const Ops& type) {
  switch (value.kind) {
    case Scalar::boolean:
      return mismatch("bool", type);
    case Scalar::number:
      return mismatch("number", type);
    case Scalar::string:
      return mismatch("string", type);
    case Scalar::null:
      return;
  }
}

void Decoder::fail(std::string message) {
  if (!error_) error_ = Error(errc::type, std::move(message));
}

Slot Decoder::next_slot() {
  if (frames_.empty()) {
    if (root_taken_) return skip();
    root_taken_ = true;
    return root_;
  }
  Frame& f = frames_.back();
  if (f.object) return pending_;
  return f.slot.ops()->element(*this, f);
}

bool Decoder::open(bool object) {
  const Slot slot = next_slot();
  // The frame is made in place and handed to begin there: a frame copied out right after
  // begin's stores into it waits on them (the stores cannot be forwarded to a wider load).
  Frame& f = frames_.emplace_back(Frame{slot, 0, 0, object, {}, nullptr});
  auto begin = object ? slot.ops()->begin_object : slot.ops()->begin_array;
  if (!begin || !begin(*this, f)) {
    // The new frame names no member, so the error's path is the same as without it.
    mismatch(object ? "object" : "array", *slot.ops());
    f.slot = skip();
  }
  ++tokens_;
  return true;
}

bool Decoder::close() {
  Frame& f = frames_.back();
  if (f.slot.ops()->end) f.slot.ops()->end(*this, f);
  frames_.pop_back();
  ++tokens_;
  return true;
}

void Decoder::read_scalar(const Scalar& value) {
  const Slot slot = next_slot();
  slot.ops()->scalar(*this, slot.target, value);
}

bool Decoder::number(string_view tail) {
  if (text_.empty()) return scalar({Scalar::number, false, tail});
  text_.append(tail.data(), tail.size());
  scalar({Scalar::number, false, text_});
  text_.clear();
  return true;
}

bool Decoder::on_key(string_view s, std::size_t, error_code&) {
  std::string_view key = s;
  if (!key_.empty()) {
    key_.append(s.data(), s.size());
    key = key_;
  }
  key = repair(key, repaired_);
  Frame& f = frames_.back();
  pending_ = f.slot.ops()->key(*this, f, key);
  key_.clear();
  string_read(s);
  return true;
}

bool Decoder::on_string(string_view s, std::size_t, error_code&) {
  std::string_view text = s;
  if (!text_.empty()) {
    text_.append(s.data(), s.size());
    text = text_;
  }
  read_scalar({Scalar::string, false, repair(text, repaired_)});
  text_.clear();
  string_read(s);
  return true;
}

bool read_whole(std::string_view json, Slot root) {
  try {
    return read_whole(parse(json, root, json.data()));
  } catch (const std::bad_alloc&) {
    return false;
  }
}

Error decode(std::string_view json, Slot root, std::size_t* offset) {
  try {
    return explain(json, root, parse(json, root, json.data()), offset);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

struct SteppedParse::Parser {
  Parser(Slot root, std::string_view json) : parser(parse_options(), root, json, json.data()) {}
  boost::json::basic_parser<Decoder> parser;
};

SteppedParse::SteppedParse(std::string_view json, Slot root, std::size_t step_bytes)
    : json_(json), root_(root), step_bytes_(step_bytes == 0 ? 1 : step_bytes) {}

SteppedParse::~SteppedParse() = default;

bool SteppedParse::step() {
  if (done_) return true;
  try {
    if (json_.size() <= step_bytes_) {
      attempt_ = parse(json_, root_, json_.data());
      done_ = true;
    } else {
      done_ = step_parser();
    }
  } catch (const std::bad_alloc&) {
    attempt_.out_of_memory = true;
    done_ = true;
  }
  if (done_) parser_.reset();
  return done_;
}

bool SteppedParse::step_parser() {
  if (!parser_) parser_ = std::make_unique<Parser>(root_, json_);
  auto& parser = parser_->parser;
  const std::size_t n = std::min(step_bytes_, json_.size() - read_);
  const bool more = read_ + n < json_.size();
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(more, json_.data() + read_, n, ec);
  read_ += used;
  if (!ec && used == n && more) return false;
  if (ec) {
    // Boost's parser says it took all it was given when it fails: the whole text, for the
    // whole parse that decode() explains.
    attempt_.consumed = json_.size();
  } else {
    attempt_.consumed = read_;
    check_rest(json_, read_, ec);
  }
  attempt_.ec = ec;
  attempt_.error = parser.handler().error();
  return true;
}

bool SteppedDecode::step() {
  if (done_) return true;
  if (!parse_.step()) return false;
  done_ = true;
  const Attempt& a = parse_.attempt();
  if (a.out_of_memory) {
    error_ = out_of_memory();
    return true;
  }
  try {
    error_ = explain(json_, root_, a, &error_offset_);
  } catch (const std::bad_alloc&) {
    error_ = out_of_memory();
  }
  return true;
}

}  // namespace platform::json::detail

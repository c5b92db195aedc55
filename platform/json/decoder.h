// The engine under decode(): Boost.JSON's SAX parser drives a stack of typed slots, one per
// open array or object, so that reading never recurses per nesting level. Each C++ type
// that can be read has a table of functions (Ops, built in bind.h) that receives the
// parser's events for a value of that type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace platform::json::detail {

class Decoder;
struct Frame;
struct Ops;

// Where the next value goes: a member, an element, a map value. Two words, so that the
// functions that hand out slots return them in registers: the "fresh" flag rides in the
// low bit of the Ops pointer (Ops holds pointers, so its address is even). Measured against
// a plain pointer and a bool (three words, returned through memory), best CPU time of 12
// runs: decoding bench/json's server list 2.08 ms against 2.17, the one-pass filter on it
// 1.81 ms against 1.98, bench/records' BM_DecodeOnly 2.46 ms against 2.66; under callgrind
// 2% fewer instructions for both (31.3 against 32.0 million, 34.1 against 34.8).
class Slot {
 public:
  Slot() = default;
  // fresh: the target was just made and holds its type's empty value.
  Slot(void* target, const Ops* ops, bool fresh = false)
      : target(target), tagged_(reinterpret_cast<std::uintptr_t>(ops) | (fresh ? 1u : 0u)) {}

  void* target = nullptr;
  const Ops* ops() const { return reinterpret_cast<const Ops*>(tagged_ & ~std::uintptr_t{1}); }
  bool fresh() const { return tagged_ & 1u; }
  void set_ops(const Ops* ops) { tagged_ = reinterpret_cast<std::uintptr_t>(ops); }

 private:
  std::uintptr_t tagged_ = 0;
};

struct Scalar {
  enum Kind { null, boolean, number, string } kind;
  bool truth;             // the boolean's value
  std::string_view text;  // the number's literal text, or the string's decoded bytes
};

// One open array or object.
struct Frame {
  Slot slot;
  std::size_t index;  // elements or members seen so far
  std::size_t aux;    // free for the slot's type (e.g. the node of an any-value)
  bool object;
  std::string_view field;  // the record member whose value is being read, for error texts
  const Ops* record;       // the record type that field belongs to
};

struct Ops {
  // The Go spelling of the type for error texts ("string", "[]model.Website").
  std::string (*type_name)() = nullptr;
  // A scalar value. Types that do not accept it call Decoder::mismatch.
  void (*scalar)(Decoder&, void* target, const Scalar&) = nullptr;
  // An object or array opens in this slot. Null when the type accepts none; may retarget
  // frame.slot (an optional hands the frame to the value it now holds).
  bool (*begin_object)(Decoder&, Frame&) = nullptr;
  bool (*begin_array)(Decoder&, Frame&) = nullptr;
  // Inside an open object: the slot for the value of key. Inside an array: the slot for
  // the next element.
  Slot (*key)(Decoder&, Frame&, std::string_view key) = nullptr;
  Slot (*element)(Decoder&, Frame&) = nullptr;
  // The object or array closes; may be null.
  void (*end)(Decoder&, Frame&) = nullptr;
};

static_assert(alignof(Ops) >= 2, "Slot keeps a flag in the low bit of an Ops pointer");
static_assert(sizeof(Slot) == 2 * sizeof(void*));

// Swallows a value: unknown keys and values of the wrong type.
extern const Ops skip_ops;
inline Slot skip() { return {nullptr, &skip_ops}; }

class Decoder {
 public:
  // text is what the parser reads; original, of the same length, is the text as the caller
  // gave it (they differ only where lone surrogate escapes were rewritten for the parser).
  Decoder(Slot root, std::string_view text, const char* original)
      : root_(root),
        base_(text.data()),
        end_(text.data() + text.size()),
        original_(original),
        cursor_(text.data()) {}

  // A value that does not fit its slot: the first one becomes the decode's error (Go keeps
  // reading to the end, so a later syntax error still takes precedence).
  void mismatch(std::string_view json_value, const Ops& type);
  void mismatch(const Scalar& value, const Ops& type);
  void fail(std::string message);

  // Appends the value whose first token is being read now (an object or array opening, or a
  // scalar) as the text spells it, made compact (writer.h's compact_value): for raw values,
  // which keep the sender's spelling. The value's inner events still follow; the caller
  // skips them.
  void copy_value(std::string& out);

  // Boost.JSON's handler interface.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using error_code = boost::system::error_code;
  using string_view = std::string_view;
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return open(true); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_begin(error_code&) { return open(false); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&);
  bool on_string_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&);
  bool on_number_part(string_view s, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, string_view s, error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, string_view s, error_code&) { return number(s); }
  bool on_double(double, string_view s, error_code&) { return number(s); }
  bool on_bool(bool b, error_code&) { return scalar({Scalar::boolean, b, {}}); }
  bool on_null(error_code&) { return scalar({Scalar::null, false, {}}); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  const Error& error() const { return error_; }

 private:
  Slot next_slot();
  bool open(bool object);
  bool close();
  // A scalar event: read into its slot; scalar() also counts its token.
  void read_scalar(const Scalar& value);
  bool scalar(const Scalar& value) {
    read_scalar(value);
    ++tokens_;
    return true;
  }
  bool number(string_view tail);

  // Counts the token of a string or key. One read straight from the text (no escapes, not
  // split) tells where it ends, which is where the next tokens are counted from.
  void string_read(string_view s) {
    if (s.data() >= base_ && s.data() < end_) {
      cursor_ = s.data() + s.size() + 1;  // after the closing quote
      tokens_ = 0;
    } else {
      ++tokens_;
    }
  }

  Slot root_;
  // Where the tokens are, for copy_value(): the text read starts at base_; cursor_ is just
  // after a token; tokens_ tokens have been read since (negative while the tokens of a value
  // already located are still coming).
  const char* base_;
  const char* end_;
  const char* original_;
  const char* cursor_;
  std::ptrdiff_t tokens_ = 0;
  bool root_taken_ = false;
  Slot pending_{};  // the slot of the value after the last key
  std::vector<Frame> frames_;
  std::string key_, text_, repaired_;
  Error error_;
};

// Reads json into root in one attempt: true when it was read whole without a syntax or type
// error. (decode() below may read a text twice to tell its error.)
bool read_whole(std::string_view json, Slot root);

// Reads json into root. On failure returns the error and, when offset is given, stores the
// byte offset of a syntax error there (or json.size() for a type error).
Error decode(std::string_view json, Slot root, std::size_t* offset);

// One parse of a text into a slot.
struct Attempt {
  std::size_t consumed = 0;
  boost::system::error_code ec;
  Error error;                 // a type error found along the way
  bool out_of_memory = false;  // the parse ran out of memory (and stopped)
};

// One parse of json into root in steps: each step() hands Boost.JSON's parser at most
// step_bytes more of the text (its incremental parse gives the same events, a token split
// between two steps coming in parts), so that the caller may let other work run between two
// steps. A text of at most step_bytes is parsed whole in the first step.
class SteppedParse {
 public:
  SteppedParse(std::string_view json, Slot root, std::size_t step_bytes);
  ~SteppedParse();
  SteppedParse(const SteppedParse&) = delete;
  SteppedParse& operator=(const SteppedParse&) = delete;

  // Parses the next step; true once the parse is over, and then attempt() tells how it went:
  // what the whole parse under decode() and read_whole() gives.
  bool step();
  const Attempt& attempt() const { return attempt_; }

 private:
  struct Parser;  // Boost.JSON's parser over a Decoder, kept out of this header
  bool step_parser();

  std::string_view json_;
  Slot root_;
  std::size_t step_bytes_;
  std::size_t read_ = 0;  // bytes handed to the parser so far
  std::unique_ptr<Parser> parser_;
  bool done_ = false;
  Attempt attempt_;
};

// decode() in steps of a SteppedParse: the same outcome, error texts and offsets included.
// A failed parse is explained in the last step, as decode() explains it (check_syntax).
class SteppedDecode {
 public:
  SteppedDecode(std::string_view json, Slot root, std::size_t step_bytes)
      : json_(json), root_(root), parse_(json, root, step_bytes) {}
  // true once the decode is over; error() and error_offset() then tell its outcome.
  bool step();
  const Error& error() const { return error_; }
  std::size_t error_offset() const { return error_offset_; }

 private:
  std::string_view json_;
  Slot root_;
  SteppedParse parse_;
  bool done_ = false;
  Error error_;
  std::size_t error_offset_ = 0;
};

// Whether a finished attempt read its text whole: read_whole()'s answer.
inline bool read_whole(const Attempt& a) { return !a.out_of_memory && !a.ec && !a.error; }

}  // namespace platform::json::detail

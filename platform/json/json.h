// Reading and writing JSON the way Go's encoding/json does, for records declared with a field
// table (fields.h), the standard containers, raw values (raw.h) and any-values (any.h).
//
//   auto server = json::decode<Server>(body);          // Result<Server>
//   std::string text = json::encode(*server);
//   auto same = json::reencode_any(body);             // any JSON, keys sorted, float64 numbers
//
// Four mechanisms do the work. The record path is the reference; each of the others exists
// for a reason measured or stated below, and a differential test holds it to that path.
//
// (a) The record path: decode() and encode() here. decoder.cpp runs Boost.JSON's SAX parser
//     through the function table of each type (bind.h); encode.h and writer.cpp write. Used by
//     the handlers that read or write a record themselves (internal/zenfa/lb_*_management.cpp,
//     internal/quillstead/website.cpp, internal/zenfa/model/settings_mapping.cpp,
//     decode_with_settings in internal/zenfa/model/website_settings_fill.h), and wherever (b)
//     declines. It is the reference: the tests of the reading and writing rules are its own
//     (reader_test, binding_test, writer_test in tests/platform/json).
// (b) The one-pass filter: transcode() (transcode.h). The same parser events and member
//     tables, but each value is written as it is read and no record is built. Used by
//     reencode_with_settings (website_settings_fill.h), which the pass-through handler
//     (internal/zenfa/generic_proxy_handler.h) runs on every reply of a route with a record
//     type; what it declines goes to (a). Why: on the ~1 MB server list of bench/records it
//     takes 3.7 ms of CPU where decode, fill and encode take 5.4 ms (BM_FilterServerList
//     against BM_FilterServerListThroughRecords; 59 against 70 million instructions under
//     callgrind), and 1.9 ms against 2.7 ms for the reply alone in bench/json
//     (BM_TranscodeServers against BM_ReencodeServers; 34 against 40 million): fewer
//     instructions, and no records to allocate and free. Held to (a) by
//     tests/platform/json/transcode_test.cpp (tables and generated documents against decode
//     then encode), OnePassGivesWhatTheRecordsGive in
//     tests/zenfa/model/website_settings_fill_test.cpp, and the fuzz target tests/fuzz/json.
// (c) reencode_any() (reencode.cpp): any JSON written again with sorted keys, by a reader of
//     our own in one pass; what it does not take (errors above all) goes to the tree path, an
//     Any (any.cpp) read by (a)'s decoder and written again. Used by the pass-through handler
//     for the routes whose reply is any JSON (AnyJSON). Why: on the ~1 MB document of
//     bench/json the tree path takes twice the time (BM_ReencodeAnyThroughTree against
//     BM_ReencodeAny: 5.8 to 6.4 ms of CPU against 2.8 to 3.0 ms; 103 against 49 million
//     instructions under callgrind). Held to the tree path by
//     tests/platform/json/reencode_test.cpp, errors included.
// (d) check_syntax() (syntax.cpp): Go's syntax error texts, which Boost.JSON's parser does not
//     give (it reports a bare "syntax error"). Run by (a)'s decoder only after that parser has
//     failed, so it costs nothing on valid input. Its texts are held by the table of
//     SyntaxErrorsHaveGoTextsAndOffsets in tests/platform/json/reader_test.cpp, and (c)'s
//     errors by FailsAsTheTreePathDoes in reencode_test.cpp.
//
// Each of (a), (b) and (c) also runs in steps of kStepBytes of text (steps.h), for the serving
// threads, which let their other connections run between two (platform/asio/turns.h,
// in_turns.h): Decoding below and SteppedDecode (decoder.h) hand Boost.JSON's incremental
// parser a step of text at a time; Transcoding (transcode.h) and ReencodingAny below do the
// same for (b) and (c); Encoding (encode.h) pauses between two elements or members; Releasing
// (release.h) frees a decoded value a part at a time. Each gives what its one-go twin gives,
// byte for byte and error for error, at every step size down to one byte: held by
// tests/platform/json/steps_test.cpp.
//
// Reading: keys matched exactly, else case-insensitively; unknown keys ignored; null leaves
// lists, maps, optionals and raw values absent and other members as they were; a value of
// the wrong type fails the decode ("json: cannot unmarshal number into Go struct field
// Server.name of type string"); of equal keys the later wins; invalid UTF-8 reads as U+FFFD,
// except inside raw values, which keep the text they were read from, escapes and bytes as
// they were, only made compact (raw.h); up to 10,000 levels of nesting. Syntax errors have
// Go's texts ("invalid character 'x' looking for beginning of value", "unexpected end of
// JSON input").
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/error/error.h"
#include "platform/json/any.h"
#include "platform/json/bind.h"
#include "platform/json/decode_hook.h"
#include "platform/json/decoder.h"
#include "platform/json/encode.h"
#include "platform/json/error.h"
#include "platform/json/fields.h"
#include "platform/json/raw.h"
#include "platform/json/steps.h"
#include "platform/json/writer.h"

namespace platform::json {

// Reads json into value, over what it holds, as Go's Unmarshal does: members whose keys are
// missing keep their content. On failure the value may be partly written; error_offset, when
// given, receives the byte offset of a syntax error (json.size() for a type error).
template <class T>
Error decode_into(std::string_view json, T& value, std::size_t* error_offset = nullptr) {
  return detail::decode(json, detail::slot_for(value), error_offset);
}

template <class T>
Result<T> decode(std::string_view json) {
  T value{};
  if (Error e = decode_into(json, value)) return e;
  return value;
}

// decode() in steps, for a caller that lets other work run on its thread between two (the
// serving threads: platform/asio/turns.h). Each step() reads at most step_bytes more of the
// text and returns true once the decode is over; result() then gives what decode() gives.
// The text must outlive the decoding.
template <class T>
class Decoding {
 public:
  explicit Decoding(std::string_view json, std::size_t step_bytes = kStepBytes)
      : decode_(json, detail::slot_for(value_), step_bytes) {}

  bool step() { return decode_.step(); }

  Result<T> result() && {
    if (decode_.error()) return decode_.error();
    return std::move(value_);
  }
  // After a failure: what was read before it, for a caller that frees it in steps.
  T&& partial() && { return std::move(value_); }

 private:
  T value_{};
  detail::SteppedDecode decode_;  // holds slots into value_: neither is copied nor moved
};

template <class T>
void encode_to(std::string& out, const T& value) {
  encode_value(out, value);
}

template <class T>
std::string encode(const T& value, std::size_t expected_size = 0) {
  std::string out;
  // A reply written again is about as long as the one read: room for it at once spares
  // the copies of a doubling buffer.
  out.reserve(expected_size);
  encode_value(out, value);
  return out;
}

// Any JSON value written again as Go writes a decoded interface{}: compact, object keys in
// ascending byte order (of equal keys the later wins), numbers as float64 in their shortest
// form (1.0 -> 1, 1e21 -> 1e+21), strings with HTML-safe escaping.
Result<std::string> reencode_any(std::string_view json);

// reencode_any() in steps, as Decoding is decode() in steps: once step() returns true,
// result() gives what reencode_any() gives. Pauses come between two values; the sorting of
// one object's members, and the writing of the tree where the one-pass reader declines (see
// reencode.h), are done whole.
class ReencodingAny {
 public:
  explicit ReencodingAny(std::string_view json, std::size_t step_bytes = kStepBytes);
  ~ReencodingAny();
  ReencodingAny(const ReencodingAny&) = delete;
  ReencodingAny& operator=(const ReencodingAny&) = delete;

  bool step();
  Result<std::string> result() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

namespace detail {

template <class T>
struct Member {
  std::string_view key;
  T* out;
};

std::string member_type_name();

template <class T>
struct Bind<Member<T>> {
  static void scalar(Decoder& d, void*, const Scalar& s) {
    if (s.kind != Scalar::null) d.mismatch(s, ops);
  }
  static bool begin(Decoder&, Frame&) { return true; }
  static Slot key(Decoder&, Frame& f, std::string_view k) {
    auto& m = *static_cast<Member<T>*>(f.slot.target);
    if (k != m.key && !fold_equal(k, m.key)) {
      f.field = {};
      return skip();
    }
    f.field = m.key;
    f.record = &ops;
    return slot_for(*m.out);
  }
  static constexpr Ops ops = {member_type_name, scalar, begin, nullptr, key};
};

}  // namespace detail

// Reads only the member key of the top-level object (matched like a record member) and skips
// the rest without building it: e.g. the "version" of a stored record. The whole text is
// still checked. A missing key gives T{}.
template <class T>
Result<T> decode_member(std::string_view json, std::string_view key) {
  T value{};
  detail::Member<T> member{key, &value};
  if (Error e = detail::decode(json, {&member, &detail::Bind<detail::Member<T>>::ops}, nullptr)) {
    return e;
  }
  return value;
}

// Calls fn for every Target inside root: root itself, elements of lists, values of maps and
// optionals, members of records (not inside a Target). This is how a decode step that needs a
// store runs over all records at once: decode the reply, visit once to collect the n keys,
// fetch them in one round trip, visit again to fill the records in the same order:
//
//   auto servers = json::decode<std::vector<Server>>(body);
//   std::vector<std::string> keys;
//   json::visit<Website>(*servers, [&](Website& w) { keys.push_back(w.Domain); });
//   auto stored = co_await store.mget(keys);
//   std::size_t i = 0;
//   json::visit<Website>(*servers, [&](Website& w) { fill(w, stored[i++]); });
template <class Target, class T, class Fn>
void visit(T& value, Fn&& fn) {
  using V = std::remove_const_t<T>;
  if constexpr (std::is_same_v<V, Target>) {
    fn(value);
  } else if constexpr (requires {
                         value.has_value();
                         *value;
                       }) {
    if (value) visit<Target>(*value, fn);
  } else if constexpr (requires { value.begin()->second; }) {
    for (auto& entry : value) visit<Target>(entry.second, fn);
  } else if constexpr (std::is_same_v<V, std::string>) {
  } else if constexpr (requires { value.begin(); }) {
    for (auto& element : value) visit<Target>(element, fn);
  } else if constexpr (Record<V>) {
    std::apply([&](const auto&... f) { (visit<Target>(value.*(f.member), fn), ...); }, fields<V>);
  }
}

}  // namespace platform::json

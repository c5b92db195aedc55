// The decode hook of a record: work that runs after the generic decode of each value of that
// record type, wherever it sits (alone, in a list, inside another record). For example:
//
//   template <> inline constexpr auto platform::json::decode_hook<Version> =
//       platform::json::after_decode<Version>([](Version& v) { ... }, platform::json::fresh);
//
// With `fresh` the value is reset to T{} before it is read, so a hook replaces the generic
// decode as a whole (what a Go UnmarshalJSON that decodes into an alias type does); without
// it the value is read over its current content, as Go does for plain structs. The hook also
// runs for a JSON null read into a record that is not optional, as Go calls UnmarshalJSON
// for null.
//
// A hook is synchronous and sees one value. Work that needs a store is better done as a pass
// over the decoded result, driven by the caller: see visit() in json.h, which lets the caller
// collect the keys of all n records first and fetch them in one round trip.
#pragma once

namespace platform::json {

struct Fresh {};
inline constexpr Fresh fresh{};

template <class T>
struct DecodeHook {
  void (*after)(T&);
  bool fresh;
};

template <class T>
constexpr DecodeHook<T> after_decode(void (*after)(T&)) {
  return {after, false};
}
template <class T>
constexpr DecodeHook<T> after_decode(void (*after)(T&), Fresh) {
  return {after, true};
}

struct NoHook {};
template <class T>
inline constexpr NoHook decode_hook{};

}  // namespace platform::json

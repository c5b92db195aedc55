// The reading side of the binding: for every supported C++ type, the table of functions
// (detail::Ops) that turns the parser's events into a value of that type with Go's rules.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/any.h"
#include "platform/json/decode_hook.h"
#include "platform/json/decoder.h"
#include "platform/json/fields.h"
#include "platform/json/key_match.h"
#include "platform/json/raw.h"
#include "platform/json/type_name.h"
#include "platform/json/writer.h"

namespace platform::json {

namespace detail {

template <class T>
struct Bind;

template <class T>
std::string name_of() {
  return go_name<T>();
}

template <>
struct Bind<std::string> {
  static void scalar(Decoder& d, void* target, const Scalar& s) {
    if (s.kind == Scalar::string) {
      static_cast<std::string*>(target)->assign(s.text);
    } else if (s.kind != Scalar::null) {
      d.mismatch(s, ops);
    }
  }
  static constexpr Ops ops = {name_of<std::string>, scalar};
};

template <>
struct Bind<bool> {
  static void scalar(Decoder& d, void* target, const Scalar& s) {
    if (s.kind == Scalar::boolean) {
      *static_cast<bool*>(target) = s.truth;
    } else if (s.kind != Scalar::null) {
      d.mismatch(s, ops);
    }
  }
  static constexpr Ops ops = {name_of<bool>, scalar};
};

// Integers take only integer literals in range: "1.0", "1e2" and "-1" for an unsigned
// member fail, as Go's strconv.ParseInt/ParseUint make them fail.
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Bind<T> {
  static void scalar(Decoder& d, void* target, const Scalar& s) {
    if (s.kind != Scalar::number) {
      if (s.kind != Scalar::null) d.mismatch(s, ops);
      return;
    }
    T value{};
    const char* end = s.text.data() + s.text.size();
    auto [ptr, ec] = std::from_chars(s.text.data(), end, value);
    if (ec != std::errc() || ptr != end) {
      d.mismatch(std::string("number ").append(s.text), ops);
      return;
    }
    *static_cast<T*>(target) = value;
  }
  static constexpr Ops ops = {name_of<T>, scalar};
};

// The double nearest to a JSON number; false when it is beyond the type's range (Go's
// ParseFloat range error). Numbers too small to represent read as zero, as in Go.
template <class T>
bool parse_float(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc()) return true;
  // from_chars reports underflow and overflow alike; strtod tells them apart.
  const double value = std::strtod(std::string(text).c_str(), nullptr);
  if (std::isinf(value) || std::isinf(static_cast<T>(value))) return false;
  out = static_cast<T>(value);
  return true;
}

template <class T>
requires std::is_floating_point_v<T>
struct Bind<T> {
  static void scalar(Decoder& d, void* target, const Scalar& s) {
    if (s.kind != Scalar::number) {
      if (s.kind != Scalar::null) d.mismatch(s, ops);
      return;
    }
    if (!parse_float(s.text, *static_cast<T*>(target))) {
      d.mismatch(std::string("number ").append(s.text), ops);
    }
  }
  static constexpr Ops ops = {name_of<T>, scalar};
};

// An optional is absent after null; any other value is read into the held value (created
// when absent, reused when present, as Go reuses a non-nil pointer).
template <class T>
struct Bind<std::optional<T>> {
  using Inner = Bind<T>;
  static std::optional<T>& self(void* target) { return *static_cast<std::optional<T>*>(target); }
  static void scalar(Decoder& d, void* target, const Scalar& s) {
    auto& o = self(target);
    if (s.kind == Scalar::null) {
      o.reset();
      return;
    }
    if (!o) o.emplace();
    Inner::ops.scalar(d, &*o, s);
  }
  template <bool Object>
  static bool begin(Decoder& d, Frame& f) {
    auto inner_begin = Object ? Inner::ops.begin_object : Inner::ops.begin_array;
    if (!inner_begin) return false;
    auto& o = self(f.slot.target);
    const bool made = !o;
    if (made) o.emplace();
    f.slot = {&*o, &Inner::ops, made};
    return inner_begin(d, f);
  }
  static constexpr Ops ops = {name_of<std::optional<T>>, scalar, begin<true>, begin<false>};
};

// A list is read element by element into the elements it already has (as Go does), then cut
// to the number of elements read; null empties it.
template <class T>
struct Bind<std::vector<T>> {
  static_assert(!std::is_same_v<T, bool>, "std::vector<bool> has no addressable elements");
  static std::vector<T>& self(void* target) { return *static_cast<std::vector<T>*>(target); }
  static void scalar(Decoder& d, void* target, const Scalar& s) {
    if (s.kind == Scalar::null) {
      self(target).clear();
    } else {
      d.mismatch(s, ops);
    }
  }
  static bool begin(Decoder&, Frame& f) {
    f.index = 0;
    return true;
  }
  static Slot element(Decoder&, Frame& f) {
    auto& v = self(f.slot.target);
    const bool made = f.index == v.size();
    if (made) {
      // Lists in replies are mostly short: one allocation instead of growing 1, 2, 4.
      if (v.capacity() == 0) v.reserve(4);
      v.emplace_back();
    }
    return {&v[f.index++], &Bind<T>::ops, made};
  }
  static void end(Decoder&, Frame& f) {
    auto& v = self(f.slot.target);
    v.erase(v.begin() + f.index, v.end());
  }
  static constexpr Ops ops = {
      name_of<std::vector<T>>, scalar, nullptr, begin, nullptr, element, end};
};

// A map keeps its entries and gains or replaces those of the object (Go does not clear a
// map it reads into); null empties it.
template <class T>
struct Bind<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;
  static void scalar(Decoder& d, void* target, const Scalar& s) {
    if (s.kind == Scalar::null) {
      static_cast<Map*>(target)->clear();
    } else {
      d.mismatch(s, ops);
    }
  }
  static bool begin(Decoder&, Frame&) { return true; }
  static Slot key(Decoder&, Frame& f, std::string_view k) {
    Map& map = *static_cast<Map*>(f.slot.target);
    // Maps mostly come with their keys in order (Go writes them so): with the end as the
    // hint, a key after the last goes in with one comparison; any other key is searched.
    // A key seen before gets a fresh value, as the later of two equal keys wins.
    const std::size_t before = map.size();
    auto it = map.emplace_hint(map.end(), std::piecewise_construct, std::forward_as_tuple(k),
                               std::forward_as_tuple());
    if (map.size() == before) it->second = T{};
    return {&it->second, &Bind<T>::ops, true};  // empty either way
  }
  static constexpr Ops ops = {name_of<Map>, scalar, begin, nullptr, key};
};

// Equal keys, with the length and the first byte told apart before any call to memcmp:
// a record's members mostly differ there.
inline bool same_key(std::string_view name, std::string_view key) {
  return name.size() == key.size() &&
         (name.empty() ||
          (name[0] == key[0] && std::memcmp(name.data(), key.data(), name.size()) == 0));
}

// The member of a record (an entry of its table, with a name) that takes key, or null:
// exact first; then, as Go does, the first member in table order that folds equal. Keys
// mostly come in table order, so the member at hint (the one after the last found) is tried
// first.
template <class Entry, std::size_t N>
const Entry* find_member(const std::array<Entry, N>& entries, std::size_t hint,
                         std::string_view key) {
  if (hint < N && same_key(entries[hint].name, key)) return &entries[hint];
  for (const Entry& e : entries) {
    if (same_key(e.name, key)) return &e;
  }
  for (const Entry& e : entries) {
    if (fold_equal(key, e.name)) return &e;
  }
  return nullptr;
}

template <class T>
constexpr bool has_decode_hook =
    !std::is_same_v<std::remove_cvref_t<decltype(decode_hook<T>)>, NoHook>;

template <Record T>
struct Bind<T> {
  using Table = std::remove_cvref_t<decltype(fields<T>)>;
  static constexpr std::size_t N = std::tuple_size_v<Table>;

  struct Entry {
    std::string_view name;
    const Ops* ops;
    void* (*member)(void*);
  };
  template <std::size_t I>
  static void* member(void* record) {
    return &(static_cast<T*>(record)->*(std::get<I>(fields<T>).member));
  }
  template <std::size_t... I>
  static constexpr std::array<Entry, N> make_entries(std::index_sequence<I...>) {
    return {Entry{std::get<I>(fields<T>).name,
                  &Bind<typename std::tuple_element_t<I, Table>::member_type>::ops, &member<I>}...};
  }
  static constexpr std::array<Entry, N> entries = make_entries(std::make_index_sequence<N>{});

  static void finish(T& value) {
    if constexpr (has_decode_hook<T>) decode_hook<T>.after(value);
  }
  static void scalar(Decoder& d, void* target, const Scalar& s) {
    if (s.kind != Scalar::null) return d.mismatch(s, ops);
    if constexpr (has_decode_hook<T>) {
      if (decode_hook<T>.fresh) *static_cast<T*>(target) = T{};
      finish(*static_cast<T*>(target));
    }
  }
  static bool begin(Decoder&, Frame& f) {
    if constexpr (has_decode_hook<T>) {
      // A value just made is empty already: no reset through a temporary.
      if (decode_hook<T>.fresh && !f.slot.fresh()) *static_cast<T*>(f.slot.target) = T{};
    }
    return true;
  }
  static Slot key(Decoder&, Frame& f, std::string_view k) {
    const Entry* hit = find_member(entries, f.aux, k);
    if (!hit) {
      f.field = {};
      return skip();
    }
    f.field = hit->name;
    f.record = &ops;
    f.aux = static_cast<std::size_t>(hit - entries.data()) + 1;
    return {hit->member(f.slot.target), hit->ops};
  }
  static void end(Decoder&, Frame& f) { finish(*static_cast<T*>(f.slot.target)); }
  static constexpr Ops ops = {name_of<T>, scalar, begin, nullptr, key, nullptr, end};
};

// Unkept<T> reads into a per-thread scratch T through T's own functions, which reuses the
// scratch's storage from one document to the next.
template <class T>
struct Bind<Unkept<T>> {
  static T& scratch() {
    thread_local T value{};
    return value;
  }
  static void scalar(Decoder& d, void*, const Scalar& s) { Bind<T>::ops.scalar(d, &scratch(), s); }
  template <bool Object>
  static bool begin(Decoder& d, Frame& f) {
    auto inner = Object ? Bind<T>::ops.begin_object : Bind<T>::ops.begin_array;
    if (!inner) return false;
    f.slot = {&scratch(), &Bind<T>::ops};
    return inner(d, f);
  }
  static constexpr Ops ops = {Bind<T>::ops.type_name, scalar, begin<true>, begin<false>};
};

// Picked strings take the place of a map of strings: Bind<std::string> reads every value, so
// a value of another type fails as it would in the map; values under other keys go to a
// per-thread scratch.
template <const auto& Keys>
struct Bind<PickedStrings<Keys>> {
  using Self = PickedStrings<Keys>;
  using Map = std::map<std::string, std::string>;
  static void scalar(Decoder& d, void* target, const Scalar& s) {
    if (s.kind == Scalar::null) {
      for (std::string& v : static_cast<Self*>(target)->values) v.clear();
    } else {
      d.mismatch(s, ops);
    }
  }
  static bool begin(Decoder&, Frame&) { return true; }
  static Slot key(Decoder&, Frame& f, std::string_view k) {
    Self& self = *static_cast<Self*>(f.slot.target);
    for (std::size_t i = 0; i < self.values.size(); ++i) {
      if (same_key(Keys[i], k)) {
        self.values[i].clear();  // an equal key before loses its value, as in the map
        return {&self.values[i], &Bind<std::string>::ops, true};
      }
    }
    thread_local std::string dropped;
    return {&dropped, &Bind<std::string>::ops};
  }
  static constexpr Ops ops = {Bind<Map>::ops.type_name, scalar, begin, nullptr, key};
};

// A raw value is the text it was read from, made compact (writer.h's compact_value(): the blanks
// between tokens go, '<', '>', '&', U+2028 and U+2029 are escaped, every other byte stays as
// the sender wrote it, escapes and invalid UTF-8 included). Its inner events are skipped.
// Text says where the text goes: Text::start(target) is the string, prepared for a value,
// and Text::top_null says whether a null is written or leaves it empty.
template <class Text>
struct RawOps {
  static void scalar(Decoder& d, void* target, const Scalar& s) {
    std::string& out = Text::start(target);
    if (s.kind != Scalar::null) {
      d.copy_value(out);
    } else if (Text::top_null) {
      out.append("null");
    }
  }
  static bool begin(Decoder& d, Frame& f) {
    d.copy_value(Text::start(f.slot.target));
    f.slot = skip();
    return true;
  }
  static constexpr Ops ops = {name_of<Raw>, scalar, begin, begin};
};

// Into a Raw member: null leaves it absent.
struct RawMemberText {
  static std::string& start(void* target) {
    std::string& text = RawAccess::text(*static_cast<Raw*>(target));
    text.clear();
    return text;
  }
  static constexpr bool top_null = false;
};

template <>
struct Bind<Raw> : RawOps<RawMemberText> {};

// Any-values are built in any.cpp, next to their layout.
template <>
struct Bind<Any> {
  static const Ops ops;
};

template <class T>
Slot slot_for(T& value) {
  return {&value, &Bind<T>::ops};
}

}  // namespace detail
}  // namespace platform::json

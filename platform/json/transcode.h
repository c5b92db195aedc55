// Re-encoding a reply through a record type in one pass, without building the records:
//
//   if (auto t = json::transcode<std::vector<Server>>(body)) reply = std::move(t->text);
//
// gives what json::encode(*json::decode<std::vector<Server>>(body)) gives, for the documents
// it takes. The parser's events go through each type's field table and are written as they
// come; a record whose members came out of table order, or lacked some, is put in order when
// it closes, and a map whose keys were not ascending is sorted when it closes.
//
// It exists for speed: it builds no records, which makes the pass-through handler's filter
// about a third cheaper than decode then encode (the figures are in json.h).
//
// It declines (nullopt) whatever it would have to treat unlike the record path in more than
// order: a syntax or type error, a member given twice (Go reads the second into the first),
// a record type with a decode hook and no transcoding shape. The caller then takes the
// record path, which also gives the exact error.
//
// A shape stands for a record type with a decode hook: a record of the same members whose
// types say what the hook does in text. Holes are places left in the text for what the
// caller fills in after the pass (e.g. from a store), keyed by a member of the record around
// them:
//
//   template <> struct platform::json::TranscodeAs<Website> { using type = WebsiteShape; };
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/bind.h"
#include "platform/json/decoder.h"
#include "platform/json/encode.h"
#include "platform/json/fields.h"
#include "platform/json/raw.h"
#include "platform/json/steps.h"
#include "platform/json/writer.h"

namespace platform::json {

// Shape member types: never values, only the way their members are transcoded.

// A string member whose value keys the holes inside its record (a missing one: "").
struct HoleKey {};
// A member read with the rules of a T, whose value is dropped and written as a hole. Never
// left out.
template <class T>
struct Hole {};
// A record member that is always written: missing or null, it is the record read from {}.
template <class T>
struct Present {};

// The shape that stands for T when transcoding: T itself unless specialised.
template <class T>
struct TranscodeAs {
  using type = T;
};

// A transcoded text and its holes. The holes are markers in the text (a byte that JSON text
// never holds, and the hole's number); fill() puts their texts in.
class Transcoded {
 public:
  std::string text;

  // The keys of the holes, in the order they appear in the text.
  std::vector<std::string_view> hole_keys() const;

  // The text with the i-th hole (in text order) replaced by the text write(i, out) appends;
  // extra: about how many bytes the holes' texts take.
  template <class Write>
  std::string fill(Write&& write, std::size_t extra = 0) const {
    Filling f;
    f.out.reserve(text.size() + extra);
    while (!fill_step(f, write, std::string::npos)) {
    }
    return std::move(f.out);
  }

  // fill() in steps, for a caller that lets other work run between two: each fill_step()
  // writes about step_bytes more of the text (a hole's text counting as what it writes) into
  // f.out and returns true once the whole text is there. f starts empty (its out may be
  // reserved).
  struct Filling {
    std::string out;
    std::size_t from = 0;  // where the text is to be copied from next
    std::size_t hole = 0;  // the number of the next hole
  };
  template <class Write>
  bool fill_step(Filling& f, Write&& write, std::size_t step_bytes) const {
    std::size_t budget = step_bytes;
    while (f.from < text.size()) {
      if (budget == 0) return false;
      const std::string_view ahead =
          std::string_view(text).substr(f.from, std::min(budget, text.size() - f.from));
      const std::size_t at = ahead.find(kHoleMark);
      if (at == std::string_view::npos) {
        f.out.append(ahead);
        f.from += ahead.size();
        budget -= ahead.size();
        continue;
      }
      f.out.append(ahead.substr(0, at));
      const std::size_t before = f.out.size();
      write(f.hole++, f.out);
      f.from += at + kHoleSize;
      budget -= std::min(budget, at + (f.out.size() - before));
    }
    return true;
  }

  // hole_keys() in steps: each call looks for holes in the next step_bytes of text from
  // `from` on (moving it on), calls key(k) for each one's key in text order, and returns
  // true once the whole text is looked through.
  template <class Key>
  bool hole_keys_step(std::size_t& from, Key&& key, std::size_t step_bytes) const {
    const std::size_t until = from + std::min(step_bytes, text.size() - from);
    for (std::size_t at = next_hole(from); at < until; at = next_hole(at + kHoleSize)) {
      key(hole_key_at(at));
      from = at + kHoleSize;
    }
    from = std::max(from, until);
    return from >= text.size();
  }

  static constexpr char kHoleMark = '\x01';
  static constexpr std::size_t kHoleSize = 1 + sizeof(std::uint32_t);

  // Per hole number: its key, as an offset and length in key_text.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;
  std::string key_text;

 private:
  std::size_t next_hole(std::size_t from) const;
  std::string_view hole_key_at(std::size_t at) const;
};

namespace detail {

// The state of one pass; its buffers are reused from one pass to the next on a thread.
struct Transcoder {
  std::string out;
  // One per open record: where its members are, which came, whether they came in order.
  struct Record {
    std::size_t fields_base;                     // its first entry in fields
    std::size_t text_start;                      // just after its '{'
    std::size_t holes_base;                      // the first hole numbered inside it
    std::uint64_t seen = 0;                      // members read (not defaulted)
    int last = -1;                               // highest member written so far
    bool reordered = false;                      // a member came after a later one
    int open = -1;                               // the member whose value is being read, or -1
    std::size_t open_start = 0;                  // where that member's text (with its comma) begins
    std::size_t open_value_start = 0;            // where its value begins
    std::uint32_t written = 0;                   // members in the text
    std::uint32_t key_offset = 0, key_size = 0;  // the HoleKey's value in holes.key_text
  };
  struct Field {
    int member;
    std::size_t value_start, end;
  };
  struct MapEntry {
    std::size_t key_offset, key_size;  // in map_keys
    std::size_t text_start;            // the key's text, after any comma
    std::size_t end;
  };
  std::vector<Record> records;
  // The members written of the open records. A record makes room for two entries per member
  // (one defaulted, one read) when it opens, so that adding one is a plain store.
  struct Fields {
    std::vector<Field> items;
    std::size_t size = 0;
    void make_room(std::size_t n) {
      if (size + n > items.size()) items.resize(std::max(size + n, 2 * items.size()));
    }
    void push(const Field& f) { items[size++] = f; }
    const Field& operator[](std::size_t k) const { return items[k]; }
  } fields;
  std::vector<MapEntry> map_entries;
  std::string map_keys;
  std::string scratch;
  Transcoded* holes = nullptr;

  // A new hole at the end of out.
  void write_hole();
  // Puts the members of r in table order (quoted[i] is the `"name":` of member i) and writes
  // the missing ones that are always written.
  void reorder(Record& r, std::size_t n, const std::string_view* quoted, const std::uint64_t always,
               void (*const* write_default)(Transcoder&));
  // Sorts the entries of the map that starts at base when its keys were not ascending; of
  // equal keys the later stays.
  void sort_map(std::size_t base);
};

inline Transcoder& tx(void* target) { return *static_cast<Transcoder*>(target); }
inline std::string& tx_out(void* target) { return tx(target).out; }

std::string no_type_name();

template <class T>
struct Tx;

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// Whether T can be transcoded: every type in it is, and every record with a decode hook has a
// shape.
template <class T>
consteval bool transcodable();

template <class T>
consteval bool members_transcodable() {
  // Members are kept in a 64-bit mask, and their keys are written as they are.
  return std::tuple_size_v<std::remove_cvref_t<decltype(fields<T>)>> <= 64 &&
         std::apply(
             [](const auto&... f) {
               return ((transcodable<typename std::remove_cvref_t<decltype(f)>::member_type>() &&
                        needs_no_escape(f.name)) &&
                       ...);
             },
             fields<T>);
}

template <class T>
consteval bool transcodable() {
  if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T> ||
                std::is_same_v<T, Raw> || std::is_same_v<T, HoleKey>) {
    return true;
  } else if constexpr (is_optional<T>) {
    return transcodable<typename T::value_type>();
  } else if constexpr (Record<T>) {
    using Shape = typename TranscodeAs<T>::type;
    if constexpr (!std::is_same_v<Shape, T>) {
      return transcodable<Shape>();
    } else if constexpr (has_decode_hook<T>) {
      return false;
    } else {
      return members_transcodable<T>();
    }
  } else if constexpr (requires { typename Tx<T>::Element; }) {
    return transcodable<typename Tx<T>::Element>();
  } else {
    return false;
  }
}

// The text a missing member of type T is written as (what encode(T{}) writes), for types
// whose empty value has no holes.
template <class T>
const std::string& empty_text() {
  static const std::string text = encode(T{});
  return text;
}

template <class T>
void write_empty_of(Transcoder& t) {
  if constexpr (requires { Tx<T>::write_empty(t); }) {
    Tx<T>::write_empty(t);
  } else {
    t.out.append(empty_text<T>());
  }
}

// Whether text is what omit_empty leaves out for a T.
template <class T>
bool empty_value(std::string_view text) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, HoleKey>) {
    return text == "\"\"";
  } else if constexpr (std::is_same_v<T, bool>) {
    return text == "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return text == "0" || text == "-0";
  } else if constexpr (std::is_same_v<T, Raw>) {
    return text == "null";
  } else if constexpr (is_optional<T>) {
    // Go's omitempty looks at the length of a list or map, absent or not.
    if constexpr (requires { Tx<typename T::value_type>::kEmpty; }) {
      return text == "null" || text == Tx<typename T::value_type>::kEmpty;
    } else {
      return text == "null";
    }
  } else if constexpr (requires { Tx<T>::kEmpty; }) {
    return text == Tx<T>::kEmpty;
  } else {
    return false;  // records are never empty
  }
}

template <class T>
inline constexpr bool can_be_empty = !Record<T> && !requires {
  typename Tx<T>::NeverEmpty;
};

template <>
struct Tx<std::string> {
  static void scalar(Decoder& d, void* target, const Scalar& s) {
    if (s.kind == Scalar::string) {
      encode_string(tx_out(target), s.text);
    } else if (s.kind == Scalar::null) {
      tx_out(target).append("\"\"");
    } else {
      d.mismatch(s, ops);
    }
  }
  static constexpr Ops ops = {no_type_name, scalar};
};

template <>
struct Tx<HoleKey> {
  static void write_empty(Transcoder& t) { t.out.append("\"\""); }
  static void scalar(Decoder& d, void* target, const Scalar& s) {
    Tx<std::string>::scalar(d, target, s);
    if (s.kind != Scalar::string) return;
    Transcoder& t = tx(target);
    if (t.records.empty()) return;  // not inside a record: nothing to key
    Transcoder::Record& r = t.records.back();
    r.key_offset = static_cast<std::uint32_t>(t.holes->key_text.size());
    r.key_size = static_cast<std::uint32_t>(s.text.size());
    t.holes->key_text.append(s.text);
  }
  static constexpr Ops ops = {no_type_name, scalar};
};

template <>
struct Tx<bool> {
  static void scalar(Decoder& d, void* target, const Scalar& s) {
    if (s.kind == Scalar::boolean || s.kind == Scalar::null) {
      encode_value(tx_out(target), s.truth);
    } else {
      d.mismatch(s, ops);
    }
  }
  static constexpr Ops ops = {no_type_name, scalar};
};

// Numbers are read as the record path reads them, then written as it writes them.
template <class T>
requires std::is_arithmetic_v<T> &&(!std::is_same_v<T, bool>)struct Tx<T> {
  static void scalar(Decoder& d, void* target, const Scalar& s) {
    T value{};
    if (s.kind == Scalar::number || s.kind == Scalar::null) {
      // Bind<T> refuses what does not fit, and leaves value as it was otherwise.
      Bind<T>::ops.scalar(d, &value, s);
      encode_value(tx_out(target), value);
    } else {
      d.mismatch(s, ops);
    }
  }
  static constexpr Ops ops = {no_type_name, scalar};
};

template <class T>
struct Tx<std::optional<T>> {
  static void scalar(Decoder& d, void* target, const Scalar& s) {
    if (s.kind == Scalar::null) {
      tx_out(target).append("null");
    } else {
      Tx<T>::ops.scalar(d, target, s);
    }
  }
  template <bool Object>
  static bool begin(Decoder& d, Frame& f) {
    auto inner = Object ? Tx<T>::ops.begin_object : Tx<T>::ops.begin_array;
    if (!inner) return false;
    f.slot.set_ops(&Tx<T>::ops);
    return inner(d, f);
  }
  static constexpr Ops ops = {no_type_name, scalar, begin<true>, begin<false>};
};

// A list's or map's scalar: null is its empty text, any other value is of the wrong type.
inline void empty_on_null(Decoder& d, void* target, const Scalar& s, std::string_view empty,
                          const Ops& type) {
  if (s.kind == Scalar::null) {
    tx_out(target).append(empty);
  } else {
    d.mismatch(s, type);
  }
}

template <class T>
struct Tx<std::vector<T>> {
  using Element = T;
  static constexpr std::string_view kEmpty = "[]";
  static void scalar(Decoder& d, void* target, const Scalar& s) {
    empty_on_null(d, target, s, kEmpty, ops);
  }
  static bool begin(Decoder&, Frame& f) {
    tx_out(f.slot.target).push_back('[');
    return true;
  }
  static Slot element(Decoder&, Frame& f) {
    if (f.index++) tx_out(f.slot.target).push_back(',');
    return {f.slot.target, &Tx<T>::ops};
  }
  static void end(Decoder&, Frame& f) { tx_out(f.slot.target).push_back(']'); }
  static constexpr Ops ops = {no_type_name, scalar, nullptr, begin, nullptr, element, end};
};

template <class T>
struct Tx<std::map<std::string, T>> {
  using Element = T;
  static constexpr std::string_view kEmpty = "{}";
  static void scalar(Decoder& d, void* target, const Scalar& s) {
    empty_on_null(d, target, s, kEmpty, ops);
  }
  static bool begin(Decoder&, Frame& f) {
    Transcoder& t = tx(f.slot.target);
    t.out.push_back('{');
    f.aux = t.map_entries.size();
    return true;
  }
  static void close_entry(Transcoder& t, Frame& f) {
    if (f.index) t.map_entries.back().end = t.out.size();
  }
  static Slot key(Decoder&, Frame& f, std::string_view k) {
    Transcoder& t = tx(f.slot.target);
    close_entry(t, f);
    if (f.index++) t.out.push_back(',');
    t.map_entries.push_back({t.map_keys.size(), k.size(), t.out.size(), 0});
    t.map_keys.append(k);
    encode_string(t.out, k);
    t.out.push_back(':');
    return {f.slot.target, &Tx<T>::ops};
  }
  static void end(Decoder&, Frame& f) {
    Transcoder& t = tx(f.slot.target);
    close_entry(t, f);
    t.sort_map(f.aux);
    t.out.push_back('}');
  }
  static constexpr Ops ops = {no_type_name, scalar, begin, nullptr, key, nullptr, end};
};

struct RawTranscodedText {
  static std::string& start(void* target) { return tx_out(target); }
  static constexpr bool top_null = true;
};

template <>
struct Tx<Raw> : RawOps<RawTranscodedText> {};

// The value of a hole is only checked: read with a T's rules into a scratch T, as a view
// reads a member it does not keep, and nothing is written for it.
template <class T>
struct Tx<Hole<T>> {
  using Element = T;
  using NeverEmpty = void;
  static constexpr const Ops& ops = Bind<Unkept<T>>::ops;
  static void write_empty(Transcoder& t) { t.write_hole(); }
};

template <class T>
struct Tx<Present<T>> {
  using Element = T;
  using NeverEmpty = void;
  static void scalar(Decoder& d, void* target, const Scalar& s) {
    if (s.kind == Scalar::null) {
      Tx<T>::write_empty(tx(target));
    } else {
      Tx<T>::ops.scalar(d, target, s);
    }
  }
  static bool begin(Decoder& d, Frame& f) {
    f.slot.set_ops(&Tx<T>::ops);
    return Tx<T>::ops.begin_object(d, f);
  }
  static void write_empty(Transcoder& t) { Tx<T>::write_empty(t); }
  static constexpr Ops ops = {no_type_name, scalar, begin};
};

template <class T>
inline constexpr bool is_hole = false;
template <class T>
inline constexpr bool is_hole<Hole<T>> = true;

template <Record T>
struct Tx<T> {
  using Shape = typename TranscodeAs<T>::type;
  using Table = std::remove_cvref_t<decltype(fields<Shape>)>;
  static constexpr std::size_t N = std::tuple_size_v<Table>;
  static_assert(N <= 64, "a record's members are kept in a 64-bit mask");

  struct Entry {
    std::string_view name;
    std::string_view quoted;  // "name":
    const Ops* ops;
    bool omit;  // left out when empty
    bool hole;
    bool (*empty)(std::string_view);
    void (*write_default)(Transcoder&);
  };

  template <std::size_t I>
  using MemberType = typename std::tuple_element_t<I, Table>::member_type;

  template <std::size_t I>
  static constexpr Entry make_entry() {
    constexpr auto& f = std::get<I>(fields<Shape>);
    static_assert(needs_no_escape(f.name), "member keys are written as they are");
    constexpr auto& quoted = kQuotedKey<Shape, I>;
    return {f.name,
            {quoted.data(), quoted.size()},
            &Tx<MemberType<I>>::ops,
            f.omit_empty && can_be_empty<MemberType<I>>,
            is_hole<MemberType<I>>,
            &empty_value<MemberType<I>>,
            &write_empty_of<MemberType<I>>};
  }
  template <std::size_t... I>
  static constexpr std::array<Entry, N> make_entries(std::index_sequence<I...>) {
    return {make_entry<I>()...};
  }
  static constexpr std::array<Entry, N> entries = make_entries(std::make_index_sequence<N>{});

  template <std::size_t... I>
  static constexpr std::array<std::string_view, N> make_quoted(std::index_sequence<I...>) {
    return {entries[I].quoted...};
  }
  static constexpr std::array<std::string_view, N> quoted =
      make_quoted(std::make_index_sequence<N>{});
  template <std::size_t... I>
  static constexpr std::array<void (*)(Transcoder&), N> make_defaults(std::index_sequence<I...>) {
    return {entries[I].write_default...};
  }
  static constexpr std::array<void (*)(Transcoder&), N> defaults =
      make_defaults(std::make_index_sequence<N>{});

  // Members written even when missing: those not left out when empty.
  static constexpr std::uint64_t always = [] {
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (!entries[i].omit) mask |= std::uint64_t{1} << i;
    }
    return mask;
  }();

  static void write_member_default(Transcoder& t, Transcoder::Record& r, std::size_t i) {
    if (r.written++) t.out.push_back(',');
    t.out.append(entries[i].quoted);
    const std::size_t value_start = t.out.size();
    entries[i].write_default(t);
    t.fields.push({static_cast<int>(i), value_start, t.out.size()});
  }
  // The members after r.last, up to (not with) end, that are always written.
  static void write_defaults(Transcoder& t, Transcoder::Record& r, std::size_t end) {
    for (std::size_t i = static_cast<std::size_t>(r.last + 1); i < end; ++i) {
      if (always & (std::uint64_t{1} << i)) write_member_default(t, r, i);
    }
  }

  // The text of T read from {}.
  static void write_empty(Transcoder& t) {
    t.out.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      if (!(always & (std::uint64_t{1} << i))) continue;
      if (!first) t.out.push_back(',');
      first = false;
      t.out.append(entries[i].quoted);
      entries[i].write_default(t);
    }
    t.out.push_back('}');
  }

  static void scalar(Decoder& d, void* target, const Scalar& s) {
    if (s.kind == Scalar::null) {
      write_empty(tx(target));  // null leaves a record as it was: empty
    } else {
      d.mismatch(s, ops);
    }
  }

  static bool begin(Decoder&, Frame& f) {
    Transcoder& t = tx(f.slot.target);
    t.out.push_back('{');
    f.aux = t.records.size();
    t.fields.make_room(2 * N);
    t.records.push_back({t.fields.size, t.out.size(), t.holes->keys.size()});
    return true;
  }

  // The value of the open member has ended: it stays, or goes when it is left out.
  static void close_member(Transcoder& t, Transcoder::Record& r) {
    if (r.open < 0) return;
    const Entry& e = entries[static_cast<std::size_t>(r.open)];
    if (e.hole) {
      t.write_hole();  // its value was only checked: nothing of it was written
    } else if (e.omit && e.empty(std::string_view(t.out).substr(r.open_value_start))) {
      t.out.resize(r.open_start);
      r.open = -1;
      return;
    }
    ++r.written;
    t.fields.push({r.open, r.open_value_start, t.out.size()});
    r.open = -1;
  }

  static Slot key(Decoder& d, Frame& f, std::string_view k) {
    Transcoder& t = tx(f.slot.target);
    Transcoder::Record& r = t.records[f.aux];
    close_member(t, r);
    const Entry* hit = find_member(entries, static_cast<std::size_t>(r.last + 1), k);
    if (!hit) return skip();
    const auto i = static_cast<std::size_t>(hit - entries.data());
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (r.seen & bit) {
      // Go reads the second value over the first; the record path does that.
      d.fail("json: transcoding declines a repeated member");
      return skip();
    }
    r.seen |= bit;
    if (static_cast<int>(i) < r.last) {
      r.reordered = true;
    } else {
      write_defaults(t, r, i);
      r.last = static_cast<int>(i);
    }
    r.open = static_cast<int>(i);
    r.open_start = t.out.size();
    if (r.written) t.out.push_back(',');
    t.out.append(hit->quoted);
    r.open_value_start = t.out.size();
    return {f.slot.target, hit->ops};
  }

  static void end(Decoder&, Frame& f) {
    Transcoder& t = tx(f.slot.target);
    Transcoder::Record& r = t.records[f.aux];
    close_member(t, r);
    if (r.reordered) {
      t.reorder(r, N, quoted.data(), always, defaults.data());
    } else {
      write_defaults(t, r, N);
    }
    t.out.push_back('}');
    if constexpr (has_hole_key) {
      for (std::size_t h = r.holes_base; h < t.holes->keys.size(); ++h) {
        t.holes->keys[h] = {r.key_offset, r.key_size};
      }
    }
    t.fields.size = r.fields_base;
    t.records.pop_back();
  }

  template <std::size_t... I>
  static constexpr bool any_hole_key(std::index_sequence<I...>) {
    return (std::is_same_v<MemberType<I>, HoleKey> || ...);
  }
  static constexpr bool has_hole_key = any_hole_key(std::make_index_sequence<N>{});

  static constexpr Ops ops = {no_type_name, scalar, begin, nullptr, key, nullptr, end};
};

// Runs the pass with root's functions; false when it declines.
bool transcode(std::string_view json, const Ops& root, Transcoded& result);

// transcode() in steps of a SteppedParse. A text of one step is transcoded by transcode()
// with the thread's buffers; a longer one gets state of its own, since other passes may run
// on the thread between two of its steps.
class SteppedTranscode {
 public:
  SteppedTranscode(std::string_view json, const Ops& root, std::size_t step_bytes);
  ~SteppedTranscode();
  SteppedTranscode(const SteppedTranscode&) = delete;
  SteppedTranscode& operator=(const SteppedTranscode&) = delete;

  // true once the pass is over; result() then gives what transcode() gives.
  bool step();
  std::optional<Transcoded> result() &&;

 private:
  std::string_view json_;
  const Ops* root_;
  std::size_t step_bytes_;
  Transcoded result_;
  std::unique_ptr<Transcoder> own_;
  std::unique_ptr<SteppedParse> parse_;
  bool done_ = false;
  bool taken_ = false;
};

}  // namespace detail

template <class T>
inline constexpr bool transcodable = detail::transcodable<T>();

template <class T>
requires transcodable<T> std::optional<Transcoded> transcode(std::string_view json) {
  Transcoded result;
  if (!detail::transcode(json, detail::Tx<T>::ops, result)) return std::nullopt;
  return result;
}

// transcode() in steps, as Decoding (json.h) is decode() in steps: each step() reads at most
// step_bytes more of the text; once it returns true, result() gives what transcode() gives.
template <class T>
requires transcodable<T>
class Transcoding {
 public:
  explicit Transcoding(std::string_view json, std::size_t step_bytes = kStepBytes)
      : pass_(json, detail::Tx<T>::ops, step_bytes) {}
  bool step() { return pass_.step(); }
  std::optional<Transcoded> result() && { return std::move(pass_).result(); }

 private:
  detail::SteppedTranscode pass_;
};

}  // namespace platform::json

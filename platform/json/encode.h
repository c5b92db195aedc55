// The writing side of the binding: any supported value as compact JSON with Go's rules.
// Records follow their field table (table order, omit-when-empty); absent optionals are null;
// maps come out in ascending byte order of their keys (std::map's order). Encoding, at the
// end, writes the same in steps.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/any.h"
#include "platform/json/fields.h"
#include "platform/json/raw.h"
#include "platform/json/steps.h"
#include "platform/json/writer.h"

namespace platform::json {

template <class T>
struct Encoder;

template <class T>
void encode_value(std::string& out, const T& value) {
  Encoder<T>::write(out, value);
}

// What omit_empty leaves out, as Go's omitempty: "", false, 0, an absent optional, an absent
// or empty list or map, an absent raw value, a null any-value. A record is never empty.
template <class T>
bool is_empty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Any>) {
    return v.is_null();
  } else if constexpr (Record<T>) {
    return false;
  } else {
    return Encoder<T>::empty(v);
  }
}

template <>
struct Encoder<std::string> {
  static void write(std::string& out, const std::string& v) { encode_string(out, v); }
};

template <>
struct Encoder<bool> {
  static void write(std::string& out, bool v) { out.append(v ? "true" : "false", v ? 4 : 5); }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Encoder<T> {
  static void write(std::string& out, T v) { encode_integer(out, v); }
};

template <class T>
requires std::is_floating_point_v<T>
struct Encoder<T> {
  static void write(std::string& out, T v) { encode_number(out, v); }
};

template <>
struct Encoder<Raw> {
  static void write(std::string& out, const Raw& v) {
    if (v.empty()) {
      out.append("null");
    } else {
      out.append(v.text());
    }
  }
};

template <>
struct Encoder<Any> {
  static void write(std::string& out, const Any& v) { v.encode(out); }
};

template <class T>
struct Encoder<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) {
      encode_value(out, *v);
    } else {
      out.append("null");
    }
  }
  static bool empty(const std::optional<T>& v) {
    // Go's omitempty looks at the length of a slice or map, nil or not.
    if constexpr (requires { v->empty(); } && !std::is_same_v<T, std::string>) {
      return !v || v->empty();
    } else {
      return !v;
    }
  }
};

template <class T>
struct Encoder<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      encode_value(out, v[i]);
    }
    out.push_back(']');
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Encoder<std::map<std::string, T>> {
  static void write(std::string& out, const std::map<std::string, T>& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out.push_back(',');
      first = false;
      encode_string(out, key);
      out.push_back(':');
      encode_value(out, value);
    }
    out.push_back('}');
  }
  static bool empty(const std::map<std::string, T>& v) { return v.empty(); }
};

namespace detail {

// Whether encode_string writes name as it is (between quotes).
constexpr bool needs_no_escape(std::string_view name) {
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

// `"name":` of the I-th member of T, made at compile time when the name needs no escape.
template <class T, std::size_t I>
constexpr auto quoted_key() {
  constexpr std::string_view name = std::get<I>(fields<T>).name;
  std::array<char, name.size() + 3> text{};
  text[0] = '"';
  for (std::size_t k = 0; k < name.size(); ++k) text[k + 1] = name[k];
  text[name.size() + 1] = '"';
  text[name.size() + 2] = ':';
  return text;
}
template <class T, std::size_t I>
inline constexpr auto kQuotedKey = quoted_key<T, I>();

}  // namespace detail

template <Record T>
struct Encoder<T> {
  static void write(std::string& out, const T& v) {
    out.push_back('{');
    bool first = true;
    members(out, v, first, std::make_index_sequence<std::tuple_size_v<decltype(fields<T>)>>{});
    out.push_back('}');
  }
  template <std::size_t... I>
  static void members(std::string& out, const T& v, bool& first, std::index_sequence<I...>) {
    (member<I>(out, v, first), ...);
  }
  template <std::size_t I>
  static void member(std::string& out, const T& v, bool& first) {
    constexpr auto& f = std::get<I>(fields<T>);
    const auto& value = v.*(f.member);
    if (f.omit_empty && is_empty(value)) return;
    if (!first) out.push_back(',');
    first = false;
    // Member keys are constants: most are written as prepared text, not escaped each time.
    if constexpr (detail::needs_no_escape(f.name)) {
      constexpr auto& key = detail::kQuotedKey<T, I>;
      out.append(key.data(), key.size());
    } else {
      encode_string(out, f.name);
      out.push_back(':');
    }
    encode_value(out, value);
  }
};

namespace detail {

// Where a stepped encode stopped: for each open list, map and record from the outside in,
// the element, entry or member it was in (all but the innermost, which are partly written)
// or was about to write (the innermost).
struct EncodePlace {
  std::size_t index = 0;      // the element or member
  const void* key = nullptr;  // the map entry's key (a std::string in the map)
  bool wrote = false;         // a record had written a member before it
};

struct EncodeCursor {
  std::string& out;
  std::size_t pause_at = 0;  // past this size of out, the next element or member pauses
  bool resuming = false;     // entering the places of path, down to the innermost
  std::vector<EncodePlace> path;

  // Whether the container at depth d resumes at a place of path, and if so takes it.
  bool resume(std::size_t d, EncodePlace& place) {
    if (!resuming || d >= path.size()) return false;
    place = path[d];
    if (d + 1 == path.size()) resuming = false;  // the innermost: fresh from here on
    return true;
  }
  bool partial(std::size_t d) const { return d + 1 < path.size(); }
  bool full() const { return out.size() >= pause_at; }
  void pause(std::size_t d, EncodePlace place) {
    path.resize(d + 1);
    path[d] = place;
  }
};

// Writes v from where the cursor says at depth d; false when it paused (the cursor's path
// then says where). Values other than lists, maps and records are written whole.
template <class T>
struct Steps {
  static bool put(EncodeCursor& c, const T& v, std::size_t) {
    encode_value(c.out, v);
    return true;
  }
};

template <class T>
bool put_steps(EncodeCursor& c, const T& v, std::size_t d) {
  return Steps<T>::put(c, v, d);
}

template <class T>
struct Steps<std::optional<T>> {
  static bool put(EncodeCursor& c, const std::optional<T>& v, std::size_t d) {
    if (!v) {
      c.out.append("null");
      return true;
    }
    return put_steps(c, *v, d);
  }
};

template <class T>
struct Steps<std::vector<T>> {
  static bool put(EncodeCursor& c, const std::vector<T>& v, std::size_t d) {
    EncodePlace place;
    std::size_t i = 0;
    if (c.resume(d, place)) {
      i = place.index;
      if (c.partial(d)) {
        if (!put_steps(c, v[i], d + 1)) return false;
        ++i;
      }
    } else {
      c.out.push_back('[');
    }
    for (; i < v.size(); ++i) {
      if (c.full()) {
        c.pause(d, {i});
        return false;
      }
      if (i) c.out.push_back(',');
      if (!put_steps(c, v[i], d + 1)) {
        c.path[d] = {i};
        return false;
      }
    }
    c.out.push_back(']');
    return true;
  }
};

template <class T>
struct Steps<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;
  static bool put(EncodeCursor& c, const Map& v, std::size_t d) {
    EncodePlace place;
    auto it = v.begin();
    if (c.resume(d, place)) {
      it = v.find(*static_cast<const std::string*>(place.key));
      if (c.partial(d)) {
        if (!put_steps(c, it->second, d + 1)) return false;
        ++it;
      }
    } else {
      c.out.push_back('{');
    }
    for (; it != v.end(); ++it) {
      if (c.full()) {
        c.pause(d, {0, &it->first});
        return false;
      }
      if (it != v.begin()) c.out.push_back(',');
      encode_string(c.out, it->first);
      c.out.push_back(':');
      if (!put_steps(c, it->second, d + 1)) {
        c.path[d] = {0, &it->first};
        return false;
      }
    }
    c.out.push_back('}');
    return true;
  }
};

template <Record T>
struct Steps<T> {
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(fields<T>)>>;

  static bool put(EncodeCursor& c, const T& v, std::size_t d) {
    EncodePlace place;
    bool partial = false;
    if (c.resume(d, place)) {
      partial = c.partial(d);
    } else {
      c.out.push_back('{');
    }
    bool wrote = place.wrote;
    if (!members(c, v, d, place.index, partial, wrote, std::make_index_sequence<N>{})) {
      return false;
    }
    c.out.push_back('}');
    return true;
  }
  template <std::size_t... I>
  static bool members(EncodeCursor& c, const T& v, std::size_t d, std::size_t start, bool partial,
                      bool& wrote, std::index_sequence<I...>) {
    return (member<I>(c, v, d, start, partial, wrote) && ...);
  }
  template <std::size_t I>
  static bool member(EncodeCursor& c, const T& v, std::size_t d, std::size_t start, bool partial,
                     bool& wrote) {
    if (I < start) return true;
    constexpr auto& f = std::get<I>(fields<T>);
    const auto& value = v.*(f.member);
    if (I == start && partial) {
      // Its key is written and a part of its value.
    } else {
      if (f.omit_empty && is_empty(value)) return true;
      if (c.full()) {
        c.pause(d, {I, nullptr, wrote});
        return false;
      }
      if (wrote) c.out.push_back(',');
      if constexpr (needs_no_escape(f.name)) {
        constexpr auto& key = kQuotedKey<T, I>;
        c.out.append(key.data(), key.size());
      } else {
        encode_string(c.out, f.name);
        c.out.push_back(':');
      }
    }
    wrote = true;
    if (!put_steps(c, value, d + 1)) {
      c.path[d] = {I, nullptr, true};
      return false;
    }
    return true;
  }
};

}  // namespace detail

// encode() in steps, for a caller that lets other work run on its thread between two (the
// serving threads: platform/asio/turns.h). Each step() writes about step_bytes more (it
// pauses only between two elements, entries or members, so a long string is written whole)
// and returns true once the value is written; result() is then encode()'s text. The value
// must stay as it is until then.
template <class T>
class Encoding {
 public:
  explicit Encoding(const T& value, std::size_t step_bytes = kStepBytes,
                    std::size_t expected_size = 0)
      : value_(value), step_bytes_(step_bytes == 0 ? 1 : step_bytes) {
    // A text written again can come out a little longer than the one it was read from
    // (members written with their defaults): a sixteenth more room spares the step that would
    // copy the whole text into a larger buffer at the very end.
    if (expected_size) out_.reserve(expected_size + expected_size / 16 + 1024);
  }
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  bool step() {
    cursor_.pause_at = out_.size() + step_bytes_;
    cursor_.resuming = !cursor_.path.empty();
    return detail::put_steps(cursor_, value_, 0);
  }
  std::string result() && { return std::move(out_); }

 private:
  const T& value_;
  std::size_t step_bytes_;
  std::string out_;
  detail::EncodeCursor cursor_{out_};
};

}  // namespace platform::json

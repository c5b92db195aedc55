// The writing side of the binding: any supported value as compact JSON with Go's rules.
// Records follow their field table (table order, omit-when-empty); absent optionals are null;
// maps come out in ascending byte order of their keys (std::map's order).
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

}  // namespace platform::json

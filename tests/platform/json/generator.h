// Random documents for the record types of transcode_records.h, for the tests that hold one
// way of reading or writing JSON to another (transcode_test, steps_test).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/platform/json/transcode_records.h"

namespace transcoding {

namespace json = platform::json;

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;

// Random documents for a record type: members present, missing or null, in table order or
// not, keys in case variants, unknown keys, maps with keys out of order and equal keys,
// raw values with white space; rarely values of a wrong type, members given twice and
// damaged text.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  template <class T>
  std::string document() {
    out_.clear();
    repeated_ = damaged_ = false;
    wrong_ = chance(150) ? 20 : 0;
    duplicate_ = chance(100) ? 150 : 0;
    present_ = std::array{250, 600, 900}[pick(3)];
    space();
    value<T>();
    space();
    if (chance(30)) damage();
    return out_;
  }

  // Whether the last document may be declined though decode takes it: a record in it got a
  // member twice, or its text was damaged at random (which may have made a repeat).
  bool may_decline() const { return repeated_ || damaged_; }

 private:
  static constexpr std::string_view kStringPieces[] = {
      "plain",
      "",
      "a b",
      "\\\"",
      "\\\\",
      "\\/",
      "\\n\\t\\r",
      "\\b\\f",
      "\\u0000",
      "\\u001f",
      "\\u003c\\u003E",
      "<>&",
      "\xe2\x80\xa8",
      "\\u2028",
      "\\u2029",
      "\xe2\x80\xa9",
      "\xff",
      "a\xc3",
      "\xed\xa0\x80",
      "\xc3\xa9",
      "\\u00e9",
      "\\ud83d\\ude00",
      "\xf0\x9f\x98\x80",
      "\x7f",
      "\xef\xbf\xbd",
      "\\u0041",
  };
  static constexpr std::string_view kMapKeys[] = {
      "a",  "b",    "B",    "A",       "",  "\xc3\xa9",      "\\u00e9", "a\\u0000",
      "zz", "\xff", "\xfe", "\\u0061", "<", "k\xe2\x84\xaa", "\\u007f", "ab",
  };
  // No member of any record folds equal to these.
  static constexpr std::string_view kUnknownKeys[] = {
      "x_extra", "X_Other", "unknown", "idx", "", "n\\u00e4me", "\\u212aeys", "\xff", "k ey",
  };
  static constexpr std::string_view kFloats[] = {
      "0",
      "-0",
      "1.0",
      "1e21",
      "1e20",
      "1E+2",
      "0.1",
      "-2.5e-7",
      "1e-7",
      "0.000001",
      "123456789012345678901234567890",
      "5e-324",
      "1e-400",
      "-1.5",
      "3.4028235e38",
      "100000000000000000000",
      "12345678.9",
      "1.7976931348623157e308",
      "16777217",
      "0.30000000000000004",
  };
  static constexpr std::string_view kRawNumbers[] = {
      "0", "-0", "1.0", "1E+2", "-1.5e-3", "123456789012345678901234567890", "1e400", "7",
  };
  // Values of a wrong type for most members (and of the right type for some).
  static constexpr std::string_view kWrong[] = {
      "\"w\"",
      "1.5",
      "-1",
      "1e2",
      "true",
      "[]",
      "{}",
      "[1]",
      "{\"a\":1}",
      "4294967296",
      "9223372036854775808",
      "1e400",
      "3.5e38",
      "-0",
      "\"\"",
      "[\"a\"]",
      "{\"a\":\"b\"}",
  };

  bool chance(int per_mille) {
    return std::uniform_int_distribution<int>(0, 999)(rng_) < per_mille;
  }
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  template <std::size_t N>
  std::string_view pick_of(const std::string_view (&pool)[N]) {
    return pool[pick(N)];
  }

  void space() {
    if (chance(100)) out_ += std::array<std::string_view, 4>{" ", "\n", "\t", "\r\n  "}[pick(4)];
  }
  void comma(bool& first) {
    if (!first) out_ += ',';
    first = false;
  }

  void string() {
    out_ += '"';
    for (std::size_t n = pick(4); n > 0; --n) out_ += pick_of(kStringPieces);
    out_ += '"';
  }

  template <class T>
  void integer() {
    using Limits = std::numeric_limits<T>;
    switch (pick(6)) {
      case 0:
        out_ += "0";
        break;
      case 1:
        out_ += std::to_string(Limits::max());
        break;
      case 2:
        out_ += std::to_string(Limits::min());
        break;
      case 3:
        out_ +=
            std::to_string(std::uniform_int_distribution<T>(Limits::min(), Limits::max())(rng_));
        break;
      case 4:
        out_ += std::is_signed_v<T> ? "-0" : "1";
        break;
      default:
        out_ += std::is_signed_v<T> ? "-7" : "7";
        break;
    }
  }

  // Any JSON value, for raw members and unknown keys.
  void any(int depth) {
    switch (pick(depth > 0 ? 7 : 4)) {
      case 0:
        out_ += std::array<std::string_view, 3>{"null", "true", "false"}[pick(3)];
        break;
      case 1:
        out_ += pick_of(kRawNumbers);
        break;
      case 2:
      case 3:
        string();
        break;
      case 4:
      case 5: {
        out_ += '[';
        bool first = true;
        for (std::size_t n = pick(4); n > 0; --n) {
          comma(first);
          space();
          any(depth - 1);
          space();
        }
        out_ += ']';
        break;
      }
      default: {
        out_ += '{';
        bool first = true;
        for (std::size_t n = pick(4); n > 0; --n) {
          comma(first);
          space();
          out_ += '"';
          out_ += pick_of(kMapKeys);
          out_ += "\":";
          space();
          any(depth - 1);
        }
        out_ += '}';
        break;
      }
    }
  }

  template <class T>
  void list() {
    out_ += '[';
    bool first = true;
    for (std::size_t n = pick(4); n > 0; --n) {
      comma(first);
      space();
      value<T>();
      space();
    }
    out_ += ']';
  }

  template <class T>
  void map() {
    out_ += '{';
    bool first = true;
    for (std::size_t n = chance(40) ? pick(25) : pick(5); n > 0; --n) {
      comma(first);
      space();
      out_ += '"';
      out_ += pick_of(kMapKeys);
      out_ += '"';
      space();
      out_ += ':';
      value<T>();
    }
    out_ += '}';
  }

  // A member's key: mostly exact, sometimes a case variant (upper case, the Kelvin sign for
  // k, the long s for s), letters sometimes escaped.
  void key(std::string_view name) {
    out_ += '"';
    const bool vary = chance(150);
    for (char c : name) {
      if (vary && c == 'k' && chance(400)) {
        out_ += chance(500) ? "\xe2\x84\xaa" : "\\u212A";
      } else if (vary && c == 's' && chance(400)) {
        out_ += chance(500) ? "\xc5\xbf" : "\\u017f";
      } else if (vary && c >= 'a' && c <= 'z' && chance(500)) {
        out_ += static_cast<char>(c - 'a' + 'A');
      } else if (chance(15)) {
        char escaped[7];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
        out_ += escaped;
      } else {
        out_ += c;
      }
    }
    out_ += '"';
  }

  void unknown_member(bool& first) {
    comma(first);
    out_ += '"';
    out_ += pick_of(kUnknownKeys);
    out_ += "\":";
    any(2);
  }

  template <class T, std::size_t I>
  static void member_value(Generator& g) {
    g.value<typename std::tuple_element_t<
        I, std::remove_cvref_t<decltype(json::fields<T>)>>::member_type>();
  }
  struct Member {
    std::string_view name;
    void (*value)(Generator&);
  };
  template <class T, std::size_t... I>
  static constexpr auto members(std::index_sequence<I...>) {
    return std::array<Member, sizeof...(I)>{
        Member{std::get<I>(json::fields<T>).name, &member_value<T, I>}...};
  }

  template <class T>
  void record() {
    static constexpr auto table =
        members<T>(std::make_index_sequence<
                   std::tuple_size_v<std::remove_cvref_t<decltype(json::fields<T>)>>>{});
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (chance(present_)) order.push_back(i);
    }
    if (chance(300)) {
      std::shuffle(order.begin(), order.end(), rng_);
    } else if (chance(100)) {
      std::reverse(order.begin(), order.end());
    }
    if (!order.empty() && chance(duplicate_)) {
      const std::size_t again = order[pick(order.size())];
      order.insert(order.begin() + static_cast<std::ptrdiff_t>(pick(order.size() + 1)), again);
      repeated_ = true;
    }
    out_ += '{';
    bool first = true;
    for (std::size_t i : order) {
      if (chance(40)) unknown_member(first);
      comma(first);
      space();
      key(table[i].name);
      space();
      out_ += ':';
      space();
      table[i].value(*this);
      space();
    }
    if (chance(40)) unknown_member(first);
    out_ += '}';
  }

  template <class T>
  void value() {
    if (chance(wrong_)) {
      out_ += pick_of(kWrong);
      return;
    }
    if (chance(is_optional<T> ? 150 : 40)) {
      out_ += "null";
      return;
    }
    if constexpr (std::is_same_v<T, std::string>) {
      string();
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ += chance(500) ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      integer<T>();
    } else if constexpr (std::is_floating_point_v<T>) {
      out_ += pick_of(kFloats);
    } else if constexpr (is_optional<T>) {
      value<typename T::value_type>();
    } else if constexpr (std::is_same_v<T, json::Raw>) {
      any(3);
    } else if constexpr (json::Record<T>) {
      record<T>();
    } else if constexpr (is_vector<T>) {
      list<typename T::value_type>();
    } else {
      map<typename T::mapped_type>();
    }
  }

  void damage() {
    damaged_ = true;
    const std::size_t at = pick(out_.size() + 1);
    switch (pick(4)) {
      case 0:
        out_.resize(at);
        break;
      case 1:
        out_ += std::array<std::string_view, 7>{" x", "}", ",", "{}", "null", "\"", "]"}[pick(7)];
        break;
      case 2:
        if (at < out_.size()) {
          out_[at] =
              std::array<char, 10>{'{', '}', '[', ']', ',', ':', '"', 'x', '\x01', ' '}[pick(10)];
        }
        break;
      default:
        out_.insert(at, ",");
        break;
    }
  }

  std::mt19937 rng_;
  std::string out_;
  bool repeated_ = false, damaged_ = false;
  int wrong_ = 0, duplicate_ = 0, present_ = 600;  // per mille
};

}  // namespace transcoding

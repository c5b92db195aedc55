// The field table that binds a record to JSON: which member goes under which key, in which
// order, and whether it is left out when empty. One table per record, e.g.
//
//   template <> inline constexpr auto platform::json::fields<zenfa::model::Server> =
//       platform::json::field_list(
//           platform::json::field("id", &zenfa::model::Server::Id),
//           platform::json::field("name", &zenfa::model::Server::Name,
//           platform::json::omit_empty));
//
// (C++ wants the specialisation at global scope or inside platform::json, not inside the
// record's own namespace.) Keys are written in table order; keys should be ASCII.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace platform::json {

struct OmitEmpty {};
// Leave the key out when the member is empty: "", false, 0, an absent optional, an absent
// or empty list or map, an absent raw value, a null any-value.
inline constexpr OmitEmpty omit_empty{};

template <class Record, class Member>
struct Field {
  using record_type = Record;
  using member_type = Member;
  std::string_view name;
  Member Record::*member;
  bool omit_empty;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member) {
  return {name, member, false};
}
template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member, OmitEmpty) {
  return {name, member, true};
}

template <class... F>
constexpr std::tuple<F...> field_list(F... f) {
  return std::tuple<F...>(f...);
}

// A member read with the type rules of a T (a value of the wrong type fails the decode as
// it would for a T) whose value is then dropped: for views that need only some members of
// a record but must accept and refuse exactly the documents the whole record does.
template <class T>
struct Unkept {};

// An object of strings read as a std::map<std::string, std::string> would be (the same
// documents accepted and refused, the later of two equal keys winning, null leaving a value
// empty, a second object adding to the first) that keeps only the values under the keys of
// Keys, at their index, and checks and drops the others. A key that did not come reads as
// empty. For views that need a few entries of a map, without a node per entry.
template <const auto& Keys>
struct PickedStrings {
  std::array<std::string, std::size(Keys)> values{};
};

struct NotARecord {};
template <class T>
inline constexpr NotARecord fields{};

template <class T>
concept Record = !std::is_same_v<std::remove_cvref_t<decltype(fields<T>)>, NotARecord>;

}  // namespace platform::json

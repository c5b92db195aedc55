// Records of every kind the one-pass filter writes, for its tests and its fuzz target:
// scalars, optionals, lists, maps, nested and optional records, raw values, members left out
// when empty, keys that differ only in case.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace transcoding {

// The smallest record, used on its own, in lists, in maps and inside the other two. Its table
// writes Count and On even at their defaults and leaves out an empty Name or a zero Skew, so an
// empty Leaf reads {"count":0,"on":false}.
struct Leaf {
  std::string Name;
  std::int64_t Count = 0;
  bool On = false;
  float Skew = 0;
};

// A record with a record inside it, so that order, omission and repeated members are tested below
// the top level as well.
struct Item {
  std::string Key;
  std::optional<std::string> Label;
  std::vector<std::string> Tags;
  std::map<std::string, bool> Flags;
  // The member takes the name of its type, so the type is written with its namespace here and on
  // the next line; a bare Leaf would mean the member from here on.
  transcoding::Leaf Leaf;
  std::optional<transcoding::Leaf> Extra;
  std::int32_t Rank = 0;
  // Unsigned and 64 bits wide: the tests give it 18446744073709551615, which an int64 cannot hold.
  std::uint64_t Serial = 0;
  std::vector<platform::json::Raw> Values;
  std::map<std::string, platform::json::Raw> Attrs;
  // Tells a missing or null hint from a raw value that is present, such as "x".
  std::optional<platform::json::Raw> Hint;
};

// Two members whose keys differ only in case: an exact key picks its own member, any other
// spelling the first in table order.
struct Twins {
  std::string Lower;
  std::string Upper;
  // Keyed "k", which the Kelvin sign U+212A also matches once case is ignored.
  std::int64_t Kelvin = 0;
};

// Many types come twice, once written in any case and once left out when empty: Ratio and Scale,
// Status and Kind, Config and Meta, Main and Owner. A difference between the two treatments thus
// shows within one document.
struct Doc {
  std::string Id;
  bool Active = false;
  std::int64_t Size = 0;
  std::uint32_t Port = 0;
  double Ratio = 0;
  double Scale = 0;
  std::optional<std::int64_t> Limit;
  std::optional<bool> Strict;
  std::optional<std::string> Note;
  std::optional<double> Weight;
  // Optional around a list gives three states: absent, present and empty, present with elements.
  // The tests use all three.
  std::optional<std::vector<std::string>> Hosts;
  std::optional<std::vector<Item>> Items;
  std::optional<std::map<std::string, std::string>> Labels;
  std::vector<std::string> Names;
  std::vector<Item> List;
  std::map<std::string, bool> Switches;
  std::map<std::string, std::string> Env;
  std::map<std::string, Item> ByName;
  std::optional<std::map<std::string, Leaf>> Leaves;
  Leaf Main;
  std::optional<Leaf> Backup;
  std::optional<Item> Spare;
  platform::json::Raw Config;
  platform::json::Raw Meta;
  std::string Kind;
  std::string Status;
  Leaf Owner;
};

}  // namespace transcoding

// The order of a table is the order in which encode writes the members, whatever order the
// document gave them in. The expected text {"name":"a","count":0,"on":false} in the step tests
// depends on it.
template <>
inline constexpr auto platform::json::fields<transcoding::Leaf> = platform::json::field_list(
    platform::json::field("name", &transcoding::Leaf::Name, platform::json::omit_empty),
    platform::json::field("count", &transcoding::Leaf::Count),
    platform::json::field("on", &transcoding::Leaf::On),
    platform::json::field("skew", &transcoding::Leaf::Skew, platform::json::omit_empty));

template <>
inline constexpr auto platform::json::fields<transcoding::Item> = platform::json::field_list(
    platform::json::field("key", &transcoding::Item::Key),
    platform::json::field("label", &transcoding::Item::Label, platform::json::omit_empty),
    platform::json::field("tags", &transcoding::Item::Tags),
    platform::json::field("flags", &transcoding::Item::Flags, platform::json::omit_empty),
    platform::json::field("leaf", &transcoding::Item::Leaf),
    platform::json::field("extra", &transcoding::Item::Extra, platform::json::omit_empty),
    platform::json::field("rank", &transcoding::Item::Rank, platform::json::omit_empty),
    platform::json::field("serial", &transcoding::Item::Serial),
    platform::json::field("values", &transcoding::Item::Values, platform::json::omit_empty),
    platform::json::field("attrs", &transcoding::Item::Attrs),
    platform::json::field("hint", &transcoding::Item::Hint, platform::json::omit_empty));

// A member added here also belongs in kFullDoc, at the same place, and in kReversedDoc, which both
// spell out the whole table. Moving omit_empty from one entry to another changes which rows of the
// tests check omission.
template <>
inline constexpr auto platform::json::fields<transcoding::Doc> = platform::json::field_list(
    platform::json::field("id", &transcoding::Doc::Id),
    platform::json::field("active", &transcoding::Doc::Active, platform::json::omit_empty),
    platform::json::field("size", &transcoding::Doc::Size),
    platform::json::field("port", &transcoding::Doc::Port, platform::json::omit_empty),
    platform::json::field("ratio", &transcoding::Doc::Ratio),
    platform::json::field("scale", &transcoding::Doc::Scale, platform::json::omit_empty),
    platform::json::field("limit", &transcoding::Doc::Limit),
    platform::json::field("strict", &transcoding::Doc::Strict, platform::json::omit_empty),
    platform::json::field("note", &transcoding::Doc::Note, platform::json::omit_empty),
    platform::json::field("weight", &transcoding::Doc::Weight),
    platform::json::field("hosts", &transcoding::Doc::Hosts, platform::json::omit_empty),
    platform::json::field("items", &transcoding::Doc::Items),
    platform::json::field("labels", &transcoding::Doc::Labels),
    platform::json::field("names", &transcoding::Doc::Names),
    platform::json::field("list", &transcoding::Doc::List, platform::json::omit_empty),
    platform::json::field("switches", &transcoding::Doc::Switches),
    platform::json::field("env", &transcoding::Doc::Env, platform::json::omit_empty),
    platform::json::field("by_name", &transcoding::Doc::ByName),
    platform::json::field("leaves", &transcoding::Doc::Leaves, platform::json::omit_empty),
    platform::json::field("main", &transcoding::Doc::Main),
    platform::json::field("backup", &transcoding::Doc::Backup),
    platform::json::field("spare", &transcoding::Doc::Spare, platform::json::omit_empty),
    platform::json::field("config", &transcoding::Doc::Config),
    platform::json::field("meta", &transcoding::Doc::Meta, platform::json::omit_empty),
    platform::json::field("kind", &transcoding::Doc::Kind, platform::json::omit_empty),
    platform::json::field("status", &transcoding::Doc::Status),
    platform::json::field("owner", &transcoding::Doc::Owner, platform::json::omit_empty));

// "id" has to stay before "ID": a spelling that matches neither exactly, such as "Id", goes to the
// first entry that matches without regard to case.
template <>
inline constexpr auto platform::json::fields<transcoding::Twins> = platform::json::field_list(
    platform::json::field("id", &transcoding::Twins::Lower),
    platform::json::field("ID", &transcoding::Twins::Upper, platform::json::omit_empty),
    platform::json::field("k", &transcoding::Twins::Kelvin));

namespace transcoding {

// text with bytes outside printable ASCII, and backslashes, written as \xNN: for failure
// messages.
inline std::string shown(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, 0xff would be -1 and print as ffffffff; as an unsigned char it is 255
    // and prints as ff.
    const auto b = static_cast<unsigned char>(c);
    // The backslash is escaped as well, so a newline shows as \x0a while those four characters in
    // the text itself show as \x5cx0a.
    if (b < 0x20 || b >= 0x7f || b == '\\') {
      // Room for the backslash, the x, two digits and the closing null.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace transcoding

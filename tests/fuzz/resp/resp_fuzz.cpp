// Feeds arbitrary bytes, as what a Redis server sends, to the RESP parser: whole, one byte at
// a time and in pieces of a size the input picks, with the default limits and with small
// ones. Traps when the ways of feeding disagree on the replies or the error, when a feed
// reports bytes it did not have, or when a reply written back as RESP does not read as
// itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redis/errc.h"
#include "platform/redis/parser.h"

namespace {

using platform::redis::Parser;
using platform::redis::ParserLimits;
using platform::redis::Reply;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "resp_fuzz: %s\n", what);
  __builtin_trap();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// The reply as the server would have sent it.
void write(const Reply& r, std::string& out) {
  switch (r.type) {
    case Reply::Type::simple:
      out += '+' + r.str + "\r\n";
      break;
    case Reply::Type::error:
      out += '-' + r.str + "\r\n";
      break;
    case Reply::Type::integer:
      out += ':' + std::to_string(r.integer) + "\r\n";
      break;
    case Reply::Type::bulk:
      out += '$' + std::to_string(r.str.size()) + "\r\n" + r.str + "\r\n";
      break;
    case Reply::Type::nil:
      out += "$-1\r\n";
      break;
    case Reply::Type::array:
      out += '*' + std::to_string(r.elements.size()) + "\r\n";
      for (const Reply& e : r.elements) write(e, out);
      break;
  }
}

std::string written(const Reply& r) {
  std::string out;
  write(r, out);
  return out;
}

// What the parser makes of `in` fed in pieces of at most `piece` bytes: each reply as
// RESP, then "error" or "incomplete" for how the input ended.
std::vector<std::string> parse(std::string_view in, std::size_t piece, ParserLimits limits) {
  Parser parser(limits);
  std::vector<std::string> out;
  while (!in.empty()) {
    std::string_view part = in.substr(0, piece);
    boost::system::error_code ec;
    std::size_t used = parser.feed(part, ec);
    check(used <= part.size(), "used more bytes than fed");
    if (ec) {
      check(ec == platform::redis::errc::protocol_error, "an error other than protocol_error");
      out.push_back("error");
      return out;
    }
    if (parser.done()) {
      out.push_back(written(parser.take()));
    } else {
      check(used == part.size(), "stopped early without a reply");
    }
    in.remove_prefix(used);
  }
  out.push_back(parser.done() ? "done?" : "incomplete");
  return out;
}

// A reply written back reads as itself, using every byte.
void check_round_trip(const std::string& resp, ParserLimits limits) {
  Parser parser(limits);
  boost::system::error_code ec;
  std::size_t used = parser.feed(resp, ec);
  check(!ec && parser.done() && used == resp.size(), "a written reply does not read back");
  check(written(parser.take()) == resp, "a written reply reads as another");
}

void check_limits(std::string_view in, ParserLimits limits) {
  const std::vector<std::string> whole = parse(in, in.size() + 1, limits);
  check(parse(in, 1, limits) == whole, "byte by byte differs from whole");
  const std::size_t piece = in.empty() ? 1 : 1 + static_cast<unsigned char>(in[0]) % 17;
  check(parse(in, piece, limits) == whole, "pieces differ from whole");
  for (std::size_t i = 0; i + 1 < whole.size(); ++i) check_round_trip(whole[i], limits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check_limits(in, ParserLimits{});
  check_limits(in, ParserLimits{.max_bulk = 16, .max_line = 16, .max_array = 4, .max_depth = 3});
  return 0;
}

// Writes a command in RESP's request form (an array of bulk strings), appending to a
// buffer that a connection reuses, so encoding costs no allocation once warm.
#pragma once

#include <charconv>
#include <span>
#include <string>
#include <string_view>

namespace platform::redis {

inline void append_count(std::string& out, char kind, std::size_t n) {
  // Made whole, then appended at once: "*3\r\n", "$4\r\n".
  char text[24];
  text[0] = kind;
  char* end = std::to_chars(text + 1, text + sizeof text - 2, n).ptr;
  *end++ = '\r';
  *end++ = '\n';
  out.append(text, end);
}

inline void append_command(std::string& out, std::span<const std::string_view> args) {
  append_count(out, '*', args.size());
  for (std::string_view a : args) {
    append_count(out, '$', a.size());
    out.append(a);
    out.append("\r\n");
  }
}

}  // namespace platform::redis

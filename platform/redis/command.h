// Writes a command in RESP's request form (an array of bulk strings), appending to a
// buffer that a connection reuses, so encoding costs no allocation once warm.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace platform::redis {

namespace detail {

inline std::size_t digits(std::size_t n) {
  std::size_t d = 1;
  for (; n >= 10; n /= 10) ++d;
  return d;
}

// "*3\r\n", "$4\r\n": the kind, the count, CRLF.
inline std::size_t count_size(std::size_t n) { return digits(n) + 3; }

inline char* put_count(char* at, char kind, std::size_t n) {
  *at++ = kind;
  at = std::to_chars(at, at + digits(n), n).ptr;
  *at++ = '\r';
  *at++ = '\n';
  return at;
}

}  // namespace detail

inline void append_command(std::string& out, std::span<const std::string_view> args) {
  // Measured first, then written in place: one growth of the buffer at most, instead of
  // a check of its room for every piece.
  std::size_t size = detail::count_size(args.size());
  for (std::string_view a : args) size += detail::count_size(a.size()) + a.size() + 2;
  const std::size_t start = out.size();
  out.resize(start + size);
  char* at = out.data() + start;
  at = detail::put_count(at, '*', args.size());
  for (std::string_view a : args) {
    at = detail::put_count(at, '$', a.size());
    if (!a.empty()) std::memcpy(at, a.data(), a.size());
    at += a.size();
    *at++ = '\r';
    *at++ = '\n';
  }
}

}  // namespace platform::redis

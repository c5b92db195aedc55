// Feeding bytes to Beast's HTTP parser without letting an exception out of a read.
//
// Beast's header container throws for a field name or value over 65,533 bytes, and the
// parser inserts fields as it reads them. Inside Beast's own read operations that throw
// happens in a completion handler, where it escapes the io_context's run() and ends the
// process. Here every parse step is a plain call whose exceptions become error codes, and
// reads are awaited by the caller's coroutine.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>

#include "platform/error/error.h"

namespace platform::http {

// The errors of parsing that Beast reports by throwing.
enum class ParseError {
  field_too_large = 1,  // a field name or value over max_field_size
  out_of_memory,
  failed,  // any other exception from the parser
};

const boost::system::error_category& parse_category();
inline error_code make_error_code(ParseError e) {
  return error_code(static_cast<int>(e), parse_category());
}

// The longest field name or value Beast's header container holds.
inline constexpr std::size_t max_field_size = 65533;

// parser.put(buffer's bytes); consumes what the parser used. Returns need_more when the
// parser waits for more bytes, need_buffer when a buffer body is full.
template <bool isRequest>
error_code put(boost::beast::http::basic_parser<isRequest>& parser,
               boost::beast::flat_buffer& buffer);
// parser.put_eof(): the stream ended.
template <bool isRequest>
error_code put_eof(boost::beast::http::basic_parser<isRequest>& parser);

// Makes room for the next read of `buffer`, as Beast's reads do (at least 512 bytes, at
// most 64 KiB); false when the buffer is full or memory is out.
bool prepare_read(boost::beast::flat_buffer& buffer,
                  boost::beast::flat_buffer::mutable_buffers_type& room);

// What Beast's async_read_some does for a parser: parses what the buffer holds, reads more
// while the parser needs more, and returns once it made progress. The end of the stream
// is end_of_stream before any byte of a message, or what put_eof() says within one.
template <class Stream, bool isRequest>
boost::asio::awaitable<error_code> read_some(Stream& stream, boost::beast::flat_buffer& buffer,
                                             boost::beast::http::basic_parser<isRequest>& parser) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  if (buffer.size() > 0) {
    error_code ec = put(parser, buffer);
    if (ec != bhttp::error::need_more) co_return ec;
  }
  for (;;) {
    boost::beast::flat_buffer::mutable_buffers_type room;
    if (!prepare_read(buffer, room)) co_return bhttp::error::buffer_overflow;
    error_code ec;
    std::size_t n =
        co_await stream.async_read_some(room, asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (parser.got_some()) co_return put_eof(parser);
      co_return bhttp::error::end_of_stream;
    }
    if (ec) co_return ec;
    ec = put(parser, buffer);
    if (ec != bhttp::error::need_more) co_return ec;
  }
}

// Reads until the parser has the whole head.
template <class Stream, bool isRequest>
boost::asio::awaitable<error_code> read_header(
    Stream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::basic_parser<isRequest>& parser) {
  while (!parser.is_header_done()) {
    error_code ec = co_await read_some(stream, buffer, parser);
    if (ec) co_return ec;
  }
  co_return error_code();
}

extern template error_code put(boost::beast::http::basic_parser<true>&, boost::beast::flat_buffer&);
extern template error_code put(boost::beast::http::basic_parser<false>&,
                               boost::beast::flat_buffer&);
extern template error_code put_eof(boost::beast::http::basic_parser<true>&);
extern template error_code put_eof(boost::beast::http::basic_parser<false>&);

}  // namespace platform::http

namespace boost::system {
template <>
struct is_error_code_enum<platform::http::ParseError> : std::true_type {};
}  // namespace boost::system

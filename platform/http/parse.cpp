#include "platform/http/parse.h"

#include <boost/beast/core/read_size.hpp>
#include <new>
#include <stdexcept>
#include <string>

namespace platform::http {
namespace bhttp = boost::beast::http;

namespace {

class ParseCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http.parse"; }
  std::string message(int value) const override {
    switch (static_cast<ParseError>(value)) {
      case ParseError::field_too_large:
        return "header field larger than " + std::to_string(max_field_size) + " bytes";
      case ParseError::out_of_memory:
        return "out of memory";
      case ParseError::failed:
        break;
    }
    return "parser failed";
  }
};

// The exception in flight, as an error.
error_code current_error() {
  try {
    throw;
  } catch (const std::length_error&) {
    return ParseError::field_too_large;
  } catch (const std::bad_alloc&) {
    return ParseError::out_of_memory;
  } catch (...) {
    return ParseError::failed;
  }
}

}  // namespace

const boost::system::error_category& parse_category() {
  static const ParseCategory category;
  return category;
}

template <bool isRequest>
error_code put(bhttp::basic_parser<isRequest>& parser, boost::beast::flat_buffer& buffer) {
  error_code ec;
  try {
    buffer.consume(parser.put(buffer.data(), ec));
  } catch (...) {
    ec = current_error();
  }
  return ec;
}

template <bool isRequest>
error_code put_eof(bhttp::basic_parser<isRequest>& parser) {
  error_code ec;
  try {
    parser.put_eof(ec);
  } catch (...) {
    ec = current_error();
  }
  return ec;
}

bool prepare_read(boost::beast::flat_buffer& buffer,
                  boost::beast::flat_buffer::mutable_buffers_type& room) {
  std::size_t size = boost::beast::read_size(buffer, 65536);
  if (size == 0) return false;
  try {
    room = buffer.prepare(size);
  } catch (...) {
    return false;
  }
  return true;
}

template error_code put(bhttp::basic_parser<true>&, boost::beast::flat_buffer&);
template error_code put(bhttp::basic_parser<false>&, boost::beast::flat_buffer&);
template error_code put_eof(bhttp::basic_parser<true>&);
template error_code put_eof(bhttp::basic_parser<false>&);

}  // namespace platform::http

/*
 * Inflates a body on demand: read_some() calls fill() for compressed input when zlib has used up
 * the last piece, and returns decoded bytes from one 64 KiB buffer. The flags record whether input
 * has ended and whether the current gzip member is complete, which tells a proper end from a
 * truncated one.
 */
#include "platform/http/gzip_reader.h"

#include <boost/system/errc.hpp>

namespace platform::http {
namespace asio = boost::asio;

namespace {
constexpr std::size_t out_size = 64 * 1024;
}

GzipReader::GzipReader(std::unique_ptr<BodyReader> compressed)
    : compressed_(std::move(compressed)), out_(std::make_unique<unsigned char[]>(out_size)) {
  inflateInit2(&zs_, 16 + MAX_WBITS);  // 16: gzip framing
}

GzipReader::~GzipReader() { inflateEnd(&zs_); }

Error GzipReader::error(std::string_view what) {
  return Error(boost::system::errc::make_error_code(boost::system::errc::illegal_byte_sequence),
               "gzip: " + std::string(what));
}

// Takes the next compressed piece; at its end input_ended_ is set.
asio::awaitable<Error> GzipReader::fill() {
  auto piece = co_await compressed_->read_some();
  if (!piece) co_return piece.error();
  if (piece->empty()) {
    input_ended_ = true;
    co_return Error();
  }
  any_input_ = true;
  // zlib reads straight from the piece without a copy. The next piece is requested only when
  // avail_in is 0, so these bytes are no longer needed by then.
  zs_.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(piece->data()));
  zs_.avail_in = static_cast<uInt>(piece->size());
  co_return Error();
}

asio::awaitable<Result<std::string_view>> GzipReader::read_some() {
  while (!done_) {
    if (zs_.avail_in == 0 && !input_ended_) {
      Error e = co_await fill();
      if (e) co_return e;
    }
    if (zs_.avail_in == 0 && input_ended_) {
      // An empty body decodes to an empty body; a member cut short is an error.
      if (member_ended_ || !any_input_) {
        done_ = true;
        break;
      }
      co_return error("unexpected EOF");
    }
    if (member_ended_) {
      // Resets the decoding state but keeps next_in and avail_in, so a member that starts in the
      // middle of a piece is read from there.
      inflateReset(&zs_);  // another gzip member follows
      member_ended_ = false;
    }
    zs_.next_out = out_.get();
    zs_.avail_out = out_size;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    std::size_t produced = out_size - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      member_ended_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      co_return error(zs_.msg ? zs_.msg : "invalid data");
    }
    // The view is overwritten by the next call. When nothing was produced, as after a gzip header
    // alone, the loop goes on, because an empty view would tell the caller that the body has
    // ended.
    if (produced > 0) co_return std::string_view(reinterpret_cast<char*>(out_.get()), produced);
  }
  co_return std::string_view();
}

}  // namespace platform::http

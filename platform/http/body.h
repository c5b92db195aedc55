// Message bodies read on demand: the bytes stay on the wire until someone asks for them,
// either whole (kept in memory, so the body can still be sent on) or piece by piece.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace platform::http {

// A source of body bytes: a connection, a decompressor, ...
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next piece, or an empty view at the end. The view is valid until the next call.
  virtual boost::asio::awaitable<Result<std::string_view>> read_some() = 0;
  // Fields sent after a chunked body; complete once read_some() has returned the end.
  virtual const boost::beast::http::fields* trailers() const { return nullptr; }
};

// The "body too large" error of Body::read_all.
Error body_too_large();

class Body {
 public:
  static constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();

  // No body at all.
  Body() = default;
  // A body held in memory.
  explicit Body(std::string bytes);
  // A body still to be read from `reader`, of a declared length (std::nullopt: unknown).
  // `owner`, when given, keeps the reader (and what it reads from) alive with the body.
  Body(BodyReader* reader, std::optional<std::uint64_t> length,
       std::unique_ptr<BodyReader> owner = {});

  Body(Body&& other) noexcept;
  Body& operator=(Body&& other) noexcept;

  // The declared length: the byte count when known, std::nullopt when it is not (chunked).
  std::optional<std::uint64_t> length() const { return length_; }
  // True for no body and for a body declared empty.
  bool empty() const { return length_ && *length_ == 0 && !reader_; }
  // True once the whole (remaining) body is in memory.
  bool buffered() const { return reader_ == nullptr; }

  // Reads what is left of the body into memory and returns it. The bytes stay in the body,
  // so a later read_all or the streaming reads see them again. More than `limit` bytes
  // fail with body_too_large(), keeping the part read (nothing is lost for the next reader).
  boost::asio::awaitable<Result<std::string>> read_all(std::size_t limit = no_limit);
  // The same without the copy: a view of the bytes kept, valid until the body is read on,
  // replaced or destroyed. For parsers that only look at the bytes.
  boost::asio::awaitable<Result<std::string_view>> buffer(std::size_t limit = no_limit);
  // The bytes held in memory and not yet read on, taken out, leaving no body: for a body
  // read whole (read_all, buffer), the whole body without a copy.
  std::string take_bytes();

  // The next piece; an empty view at the end. Pieces handed out are consumed.
  boost::asio::awaitable<Result<std::string_view>> read_some();

  // Trailer fields of a chunked body, once it has been read to its end.
  const boost::beast::http::fields* trailers() const;

  // Where the streaming reads of a body held whole in memory stand, so that they can start
  // there again (rewind), as a request sent once more does; std::nullopt for a body still
  // on the wire, which cannot be read twice.
  std::optional<std::size_t> bookmark() const {
    if (reader_) return std::nullopt;
    return bytes_pos_;
  }
  void rewind(std::size_t bookmark) { bytes_pos_ = bookmark; }

 private:
  std::string bytes_;  // read ahead and kept; handed out before the reader's pieces
  std::size_t bytes_pos_ = 0;
  BodyReader* reader_ = nullptr;        // what remains on the wire; nullptr once all is in bytes_
  BodyReader* ended_reader_ = nullptr;  // the reader after its end, for its trailers
  std::optional<std::uint64_t> length_ = 0;
  std::unique_ptr<BodyReader> owner_;
};

}  // namespace platform::http

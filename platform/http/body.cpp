#include "platform/http/body.h"

#include <algorithm>

#include <boost/system/errc.hpp>
#include <string_view>

#include "platform/asio/turns.h"

namespace platform::http {
namespace asio = boost::asio;

Error body_too_large() {
  return Error(boost::system::errc::make_error_code(boost::system::errc::message_size),
               "http: request body too large");
}

Body::Body(std::string bytes) : bytes_(std::move(bytes)), length_(bytes_.size()) {}

Body::Body(BodyReader* reader, std::optional<std::uint64_t> length,
           std::unique_ptr<BodyReader> owner)
    : reader_(reader), length_(length), owner_(std::move(owner)) {}

Body::Body(Body&& other) noexcept { *this = std::move(other); }

Body& Body::operator=(Body&& other) noexcept {
  if (this == &other) return *this;
  bytes_ = std::move(other.bytes_);
  bytes_pos_ = std::exchange(other.bytes_pos_, 0);
  reader_ = std::exchange(other.reader_, nullptr);
  ended_reader_ = std::exchange(other.ended_reader_, nullptr);
  length_ = std::exchange(other.length_, 0);
  owner_ = std::move(other.owner_);
  return *this;
}

namespace {

// The bytes stay for a later read and the caller gets a copy of them: a piece per turn of
// the thread (platform/asio/turns.h), since tens of megabytes copied at once would hold its
// other connections up for as long.
asio::awaitable<std::string> copy_in_turns(std::string_view bytes) {
  constexpr std::size_t piece = 1 << 20;
  if (bytes.size() <= piece) co_return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (at) co_await platform::yield_turn();
    out.append(bytes.substr(at, piece));
  }
  co_return out;
}

}  // namespace

asio::awaitable<Result<std::string>> Body::read_all(std::size_t limit) {
  auto bytes = co_await buffer(limit);
  if (!bytes) co_return bytes.error();
  co_return co_await copy_in_turns(*bytes);
}

asio::awaitable<Result<std::string_view>> Body::buffer(std::size_t limit) {
  if (bytes_pos_ > 0) {
    bytes_.erase(0, bytes_pos_);
    bytes_pos_ = 0;
  }
  // A declared length sizes the buffer once (never beyond the limit, nor for a length
  // that a peer merely claims: the reservation is capped).
  constexpr std::uint64_t max_reservation = 64 << 20;
  if (reader_ && length_ && *length_ > bytes_.size()) {
    bytes_.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>({*length_, limit, max_reservation})));
  }
  while (reader_) {
    auto piece = co_await reader_->read_some();
    if (!piece) co_return piece.error();
    if (piece->empty()) {
      ended_reader_ = reader_;
      reader_ = nullptr;
      length_ = bytes_.size();
      break;
    }
    bytes_.append(*piece);
    if (bytes_.size() > limit) co_return body_too_large();
  }
  if (bytes_.size() > limit) co_return body_too_large();
  co_return std::string_view(bytes_);
}

std::string Body::take_bytes() {
  bytes_.erase(0, bytes_pos_);
  std::string bytes = std::move(bytes_);
  *this = Body();
  return bytes;
}

asio::awaitable<Result<std::string_view>> Body::read_some() {
  if (bytes_pos_ < bytes_.size()) {
    std::string_view rest(bytes_);
    rest.remove_prefix(bytes_pos_);
    bytes_pos_ = bytes_.size();
    co_return rest;
  }
  if (!reader_) co_return std::string_view();
  auto piece = co_await reader_->read_some();
  if (piece && piece->empty()) {
    ended_reader_ = reader_;
    reader_ = nullptr;
  }
  co_return piece;
}

const boost::beast::http::fields* Body::trailers() const {
  return ended_reader_ ? ended_reader_->trailers() : nullptr;
}

}  // namespace platform::http

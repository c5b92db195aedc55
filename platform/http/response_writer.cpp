#include "platform/http/response_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/static_vector.hpp>
#include <charconv>

#include "platform/http/status_line.h"
#include "platform/http/write_now.h"

namespace platform::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using beast::http::field;

namespace {

// Small writes are gathered up to this size, so a short reply leaves in one write with a
// Content-Length instead of chunks.
constexpr std::size_t gather_limit = 8192;

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size() || text.empty()) return {};
  return value;
}

}  // namespace

ResponseWriter::ResponseWriter(asio::ip::tcp::socket& socket, unsigned version, bool head_request,
                               bool keep_alive, ReplyBuffers* buffers)
    : socket_(socket),
      version_(version),
      head_request_(head_request),
      keep_alive_(keep_alive),
      head_(buffers ? buffers->head : own_.head),
      pending_(buffers ? buffers->pending : own_.pending) {
  // A reply abandoned half way (an aborted handler, a failed write) leaves its bytes.
  head_.clear();
  pending_.clear();
}

ResponseWriter::~ResponseWriter() {
  for (std::string* kept : {&head_, &pending_}) {
    if (kept->capacity() > ReplyBuffers::max_kept) {
      std::string().swap(*kept);
    } else {
      kept->clear();
    }
  }
}

void ResponseWriter::write_header(unsigned status) {
  if (status_ == 0) status_ = status;
}

bool ResponseWriter::body_allowed() const {
  return !(status_ < 200 || status_ == 204 || status_ == 304);
}

std::optional<std::uint64_t> ResponseWriter::declared_length() const {
  auto declared = find_first(header_, field::content_length);
  if (declared == header_.end()) return {};
  return parse_length(declared->value());
}

bool ResponseWriter::has_trailers() const {
  return find_first(header_, field::trailer) != header_.end() ||
         trailers_.begin() != trailers_.end();
}

std::uint64_t ResponseWriter::body_bytes() const {
  if (committed_ || aborted_ || error_) return sent_body_;
  // What commit(true) in finish() will let through of the gathered bytes: none for HEAD or
  // a status without a body, at most a declared length when no trailers make it chunked.
  if (head_request_ || !(status_ == 0 || body_allowed())) return 0;
  std::uint64_t gathered = pending_.size();
  auto length = declared_length();
  if (length && !has_trailers()) gathered = std::min(gathered, *length);
  return gathered;
}

void ResponseWriter::commit(bool final) {
  committed_ = true;
  if (status_ == 0) status_ = 200;
  if (has_token(header_, "Connection", "close")) keep_alive_ = false;
  // The next request begins where this one's body ends: when the rest of the body is not
  // going to be skipped, the connection cannot go on, and the head tells the client so.
  if (request_body_ && !request_body_->skippable()) keep_alive_ = false;
  erase_all(header_, field::transfer_encoding);
  erase_all(header_, field::connection);
  const bool with_trailers = has_trailers();
  std::optional<std::uint64_t> length = declared_length();
  if (!length) erase_all(header_, field::content_length);

  if (!body_allowed()) {
    framing_ = Framing::none;
  } else if (head_request_) {
    framing_ = Framing::none;
    if (final && !length && !pending_.empty()) {
      header_.set(field::content_length, std::to_string(pending_.size()));
    }
  } else if (length && !with_trailers) {
    framing_ = Framing::length;
    remaining_ = *length;
  } else if (final && !with_trailers) {
    framing_ = Framing::length;
    remaining_ = pending_.size();
    header_.set(field::content_length, std::to_string(remaining_));
  } else if (version_ >= 11) {
    framing_ = Framing::chunked;
    header_.erase(field::content_length);
    header_.set(field::transfer_encoding, "chunked");
  } else {
    // An HTTP/1.0 client learns where the body ends when the connection closes.
    framing_ = Framing::close;
    header_.erase(field::content_length);
    keep_alive_ = false;
  }
  if (!keep_alive_) {
    header_.set(field::connection, "close");
  } else if (version_ < 11) {
    header_.set(field::connection, "keep-alive");
  }
  // A "Date" of the server's own goes last, as set() would have put it, but straight into
  // the head: stored in the fields, it cost an allocation and an index insertion per reply.
  const bool add_date = find_first(header_, field::date) == header_.end();

  head_.reserve(256);
  append_status_line(head_, status_);
  append_fields(head_, header_);
  if (add_date) {
    head_ += "Date: ";
    head_ += http_date();
    head_ += "\r\n";
  }
  head_ += "\r\n";
}

Error ResponseWriter::fail(const error_code& ec) {
  error_ = Error(ec, "write reply: " + ec.message());
  keep_alive_ = false;
  return error_;
}

asio::awaitable<Error> ResponseWriter::send(std::string_view data, bool last) {
  boost::container::static_vector<asio::const_buffer, 5> buffers;
  if (!head_.empty()) buffers.push_back(asio::buffer(head_));
  char chunk_size[24];
  std::string tail;
  Error overflow;
  switch (framing_) {
    case Framing::none:
      break;
    case Framing::close:
      if (!data.empty()) buffers.push_back(asio::buffer(data));
      break;
    case Framing::length:
      if (data.size() > remaining_) {
        data = data.substr(0, remaining_);
        overflow = Error(make_error_code(boost::system::errc::message_size),
                         "http: wrote more than the declared Content-Length");
      }
      remaining_ -= data.size();
      if (!data.empty()) buffers.push_back(asio::buffer(data));
      break;
    case Framing::chunked:
      if (!data.empty()) {
        auto end = fmt::format_to(chunk_size, "{:x}\r\n", data.size());
        buffers.push_back(asio::buffer(chunk_size, end - chunk_size));
        buffers.push_back(asio::buffer(data));
        tail = "\r\n";
      }
      if (last) {
        tail += "0\r\n";
        append_fields(tail, trailers_);
        tail += "\r\n";
      }
      if (!tail.empty()) buffers.push_back(asio::buffer(tail));
      break;
  }
  if (!buffers.empty()) {
    error_code ec;
    write_now(socket_, buffers, ec);
    if (!ec && !buffers.empty()) {
      co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return fail(ec);
  }
  if (framing_ != Framing::none) sent_body_ += data.size();
  head_.clear();
  if (overflow) {
    keep_alive_ = false;
    co_return overflow;
  }
  co_return Error();
}

asio::awaitable<Error> ResponseWriter::write_interim(unsigned status, const Fields& fields) {
  if (committed_ || status_ != 0 || version_ < 11 || status < 100 || status > 199 ||
      status == 101 || error_) {
    co_return Error();
  }
  if (status == 100) {
    if (sent_continue_) co_return Error();
    sent_continue_ = true;
  }
  std::string text;
  append_status_line(text, status);
  append_fields(text, fields);
  text += "\r\n";
  error_code ec;
  co_await asio::async_write(socket_, asio::buffer(text),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec);
  co_return Error();
}

asio::awaitable<Error> ResponseWriter::write_continue() {
  static constexpr std::string_view text = "HTTP/1.1 100 Continue\r\n\r\n";
  if (committed_ || status_ != 0 || sent_continue_ || version_ < 11 || error_) co_return Error();
  sent_continue_ = true;
  error_code ec;
  co_await asio::async_write(socket_, asio::buffer(text),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec);
  co_return Error();
}

asio::awaitable<Error> ResponseWriter::write(std::string_view data) {
  if (error_) co_return error_;
  if (status_ == 0) write_header(200);
  if (!committed_) {
    if (pending_.empty() && data.size() > gather_limit) {
      // Sent from where it is, as gathered bytes would be: a reply of tens of megabytes
      // copied into them would hold the thread up for as long.
      commit(false);
      co_return co_await send(data, false);
    }
    pending_.append(data);
    if (pending_.size() <= gather_limit) co_return Error();
    commit(false);
    Error err = co_await send(pending_, false);
    pending_.clear();
    co_return err;
  }
  co_return co_await send(data, false);
}

asio::awaitable<Error> ResponseWriter::flush() {
  if (error_) co_return error_;
  if (!committed_) {
    if (status_ == 0) write_header(200);
    commit(false);
  }
  if (head_.empty() && pending_.empty()) co_return Error();
  Error err = co_await send(pending_, false);
  pending_.clear();
  co_return err;
}

asio::awaitable<Error> ResponseWriter::finish() {
  if (aborted_) co_return Error();
  if (error_) co_return error_;
  if (!committed_) {
    if (status_ == 0) write_header(200);
    commit(true);
  }
  Error err = co_await send(pending_, true);
  pending_.clear();
  // A body shorter than its declared length leaves the client waiting for the rest.
  if (framing_ == Framing::length && remaining_ > 0) keep_alive_ = false;
  co_return err;
}

}  // namespace platform::http

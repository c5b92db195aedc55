// Writes one reply on a server connection: interim (1xx) replies, then headers and status,
// then a body framed by Content-Length, by chunks (with trailers) or by closing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/fields.h"

namespace platform::http {

// The request body that a reply answers, as the reply's head is decided: a connection can
// serve another request after the reply only if what is left unread of the body can be read
// and dropped first.
class UnreadRequestBody {
 public:
  // True when the body was read to its end, or the rest is of a known length small enough
  // to skip; false when its length is unknown (chunked) or too large, when reading it
  // failed, or when the client waits for a "100 Continue" that was never sent.
  virtual bool skippable() const = 0;

 protected:
  ~UnreadRequestBody() = default;
};

// The storage of a reply's serialised head and gathered body, which a connection keeps
// from one reply to the next, so that a reply of the usual size allocates none of it.
struct ReplyBuffers {
  // Above this a buffer is given up after the reply: one large reply does not keep the
  // connection's memory up for as long as it lives, which for ten thousand idle kept-alive
  // connections would add up. The usual head and error body fit.
  static constexpr std::size_t max_kept = 4 * 1024;
  std::string head;
  std::string pending;
};

class ResponseWriter {
 public:
  // For the server: the reply to a request of `version` (10/11) and method HEAD or not,
  // in `buffers` of the connection when given.
  ResponseWriter(boost::asio::ip::tcp::socket& socket, unsigned version, bool head_request,
                 bool keep_alive, ReplyBuffers* buffers = nullptr);
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The reply's headers; changes after the head has gone out are ignored. "Content-Length"
  // set here frames the body; "Trailer" announces trailers and makes the body chunked.
  Fields& header() { return header_; }
  // Trailer values, sent after a chunked body.
  Fields& trailers() { return trailers_; }

  // Sends an interim reply (100-199 except 101) at once; ignored once the final head is
  // decided and for HTTP/1.0 clients.
  boost::asio::awaitable<Error> write_interim(unsigned status, const Fields& fields);

  // Sets the status; the first call wins. write() without it means 200.
  void write_header(unsigned status);
  // Appends body bytes; small writes are gathered and go out with the head or on flush().
  boost::asio::awaitable<Error> write(std::string_view data);
  // Sends what is gathered so far (head included).
  boost::asio::awaitable<Error> flush();
  // Ends the reply: a handler that cannot complete it calls abort() and the server closes
  // the connection without finishing the body.
  void abort() { aborted_ = true; }

  unsigned status() const { return status_; }
  bool wrote_header() const { return status_ != 0; }
  bool aborted() const { return aborted_; }
  // The body bytes of the reply that went out to the client, and, before finish(), those
  // gathered that finish() sends: what the client receives of the body if the connection
  // holds. Framing is not counted; a HEAD reply or a status without a body counts 0.
  std::uint64_t body_bytes() const;

  // For the server, after the handler: completes the body and reports whether the
  // connection can serve another request.
  boost::asio::awaitable<Error> finish();
  bool keep_alive() const { return keep_alive_ && !aborted_; }
  // For the server: the "100 Continue" that a client sending "Expect: 100-continue" waits for.
  boost::asio::awaitable<Error> write_continue();
  void set_keep_alive(bool keep) { keep_alive_ = keep_alive_ && keep; }
  // For the server: the body of the request, asked when the head goes out. A body that
  // cannot be skipped makes the head say "Connection: close".
  void set_request_body(const UnreadRequestBody* body) { request_body_ = body; }

 private:
  enum class Framing { none, length, chunked, close };

  bool body_allowed() const;
  std::optional<std::uint64_t> declared_length() const;
  bool has_trailers() const;
  void commit(bool final);
  boost::asio::awaitable<Error> send(std::string_view data, bool last);
  Error fail(const error_code& ec);

  boost::asio::ip::tcp::socket& socket_;
  const UnreadRequestBody* request_body_ = nullptr;
  unsigned version_;
  bool head_request_;
  bool keep_alive_;
  bool aborted_ = false;
  bool committed_ = false;
  bool sent_continue_ = false;
  unsigned status_ = 0;
  Framing framing_ = Framing::none;
  std::uint64_t remaining_ = 0;  // for Framing::length
  std::uint64_t sent_body_ = 0;
  Fields header_;
  Fields trailers_;
  ReplyBuffers own_;      // when the connection lends none
  std::string& head_;     // the serialised head, until sent
  std::string& pending_;  // body bytes gathered before the head is decided
  Error error_;
};

}  // namespace platform::http

// A connection to an upstream that is plain TCP or TLS over TCP, with the stream interface
// Beast's HTTP reading and Asio's writing expect.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace platform::http {

class UpstreamStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using tcp = boost::asio::ip::tcp;

  explicit UpstreamStream(executor_type executor) : tcp_(std::move(executor)) {}

  tcp::socket& socket() { return tls_ ? tls_->next_layer() : tcp_; }
  // Wraps the connected socket in TLS; the handshake is the caller's.
  boost::asio::ssl::stream<tcp::socket>& start_tls(boost::asio::ssl::context& ctx) {
    return tls_.emplace(std::move(tcp_), ctx);
  }
  // The TLS connection's OpenSSL object, nullptr for plain TCP.
  SSL* tls_handle() { return tls_ ? tls_->native_handle() : nullptr; }
  void close() {
    boost::system::error_code ignored;
    socket().close(ignored);
  }

  executor_type get_executor() { return tcp_.get_executor(); }

  // What an exchange on this connection leaves for the next one: the read buffer (empty)
  // and the block that reply bodies are read into, so that a reply of the usual size
  // allocates neither. Storage above max_kept is not kept: a pool holds many idle
  // connections, each keeping at most this much of each.
  struct Kept {
    static constexpr std::size_t max_kept = 16 * 1024;
    boost::beast::flat_buffer buffer;
    std::unique_ptr<char[]> chunk;
    std::size_t chunk_capacity = 0;
    std::string head;  // the request head's storage
  };
  Kept kept;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Token>(token));
    return tcp_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<Token>(token));
    return tcp_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  tcp::socket tcp_;  // moved into tls_ when TLS starts; it keeps its executor
  std::optional<boost::asio::ssl::stream<tcp::socket>> tls_;
};

}  // namespace platform::http

// Decompresses a gzip-encoded body as it is read, one piece at a time (several gzip
// members in a row are one body, as in Go's gzip reader).
#pragma once

#include <zlib.h>

#include <memory>

#include "platform/http/body.h"

namespace platform::http {

class GzipReader final : public BodyReader {
 public:
  explicit GzipReader(std::unique_ptr<BodyReader> compressed);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  boost::asio::awaitable<Result<std::string_view>> read_some() override;
  const boost::beast::http::fields* trailers() const override { return compressed_->trailers(); }

 private:
  Error error(std::string_view what);
  boost::asio::awaitable<Error> fill();

  std::unique_ptr<BodyReader> compressed_;
  z_stream zs_{};
  std::unique_ptr<unsigned char[]> out_;
  bool input_ended_ = false;
  bool member_ended_ = false;
  bool any_input_ = false;
  bool done_ = false;
};

}  // namespace platform::http

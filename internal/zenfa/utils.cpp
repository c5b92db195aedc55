#include "internal/zenfa/utils.h"

#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace zenfa {

boost::asio::awaitable<void> APIError(platform::http::ResponseWriter& w, std::string_view message,
                                      unsigned code) {
  w.header().set(boost::beast::http::field::content_type, "application/json; charset=UTF-8");
  w.write_header(code);
  std::string body = "{\"code\":";
  body += std::to_string(code);
  body += ",\"message\":";
  platform::json::encode_string(body, message);
  body += "}\n";
  co_await w.write(body);  // a client that is gone cannot be told anything
  platform::log::printf("Error {}: {}", code, message);
}

}  // namespace zenfa

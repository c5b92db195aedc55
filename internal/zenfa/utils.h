// The gateway's JSON error reply: {"code":N,"message":"..."} plus a line feed, logged as
// "Error N: message".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "platform/http/response_writer.h"

namespace zenfa {

boost::asio::awaitable<void> APIError(platform::http::ResponseWriter& w, std::string_view message,
                                      unsigned code);

}  // namespace zenfa

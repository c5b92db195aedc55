/*
 * Turns the client's errc values into text: make_error_code pairs a value with category(), and
 * message() is looked up through it.
 */
#include "platform/redis/errc.h"

#include <string>

namespace platform::redis {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "redis"; }
  std::string message(int ev) const override {
    // A number that is no errc, such as 0, matches no case and reaches the final return.
    switch (static_cast<errc>(ev)) {
      case errc::nil:
        return "redis: nil";
      case errc::tx_failed:
        return "redis: transaction failed";
      case errc::server_error:
        return "redis: server error";
      case errc::protocol_error:
        return "redis: protocol error";
      case errc::unexpected_reply:
        return "redis: unexpected reply";
      case errc::not_connected:
        return "redis: connection lost";
      case errc::unknown_master:
        return "redis: unknown master name";
    }
    return "redis: unknown error";
  }
};

}  // namespace

const boost::system::error_category& category() {
  // Boost compares categories by address by default, so every code must share this one instance.
  static const Category instance;
  return instance;
}

}  // namespace platform::redis

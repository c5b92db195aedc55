/*
 * Backs JSON error codes with a category that turns their integer into text.
 */
#include "platform/json/error.h"

#include <string>

namespace platform::json {
namespace {

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "json"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::syntax:
        return "json: syntax error";
      case errc::type:
        return "json: cannot unmarshal";
    }
    // Reached by values outside errc, such as 0.
    return "json: unknown error";
  }
};

}  // namespace

const boost::system::error_category& category() {
  // Categories like this compare by address, so every call must return the same object.
  static const Category instance;
  return instance;
}

}  // namespace platform::json

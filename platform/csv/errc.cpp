#include "platform/csv/errc.h"

#include <string>

namespace platform::csv {
namespace {

// The texts match Go's encoding/csv, which clients of the gateway have always seen.
class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "csv"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::bare_quote:
        return "bare \" in non-quoted-field";
      case errc::quote:
        return "extraneous or missing \" in quoted-field";
      case errc::eof:
        return "EOF";
    }
    return "csv: unknown error";
  }
};

}  // namespace

const boost::system::error_category& category() {
  static const Category instance;
  return instance;
}

}  // namespace platform::csv

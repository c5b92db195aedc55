/*
 * Makes Refusal values usable as Boost error codes, with a category that supplies their texts and
 * a mapping from code to HTTP status. The proxy sends that status when a validation hook refuses a
 * request.
 */
#include "internal/zenfa/refusal.h"

namespace zenfa {
namespace {

class RefusalCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "zenfa.refusal"; }
  std::string message(int value) const override {
    switch (static_cast<Refusal>(value)) {
      case Refusal::content_type:
        return "invalid content type";
      case Refusal::ip_format:
        return "invalid IP address format";
      case Refusal::upstream_address:
        return "upstream address not allowed";
      case Refusal::nameless_website:
        return "upstream reply holds a website without a domain";
      case Refusal::payload_missing:
        return kPayloadMissing;
      case Refusal::body_too_large:
        return "request body too large";
      case Refusal::unreadable_body:
        return "request body cannot be checked";
      case Refusal::invalid_domain:
        return "invalid domain";
    }
    // Reached by a value that matches no case, since the switch has no default.
    return "refused";
  }
};

}  // namespace

unsigned refusal_status(const boost::system::error_code& e) {
  if (e == Refusal::body_too_large) return 413;
  if (e == Refusal::unreadable_body) return 415;
  if (e == Refusal::invalid_domain) return 400;
  // The fallback for the other refusals, such as ip_format, and for codes of any other category.
  return 409;
}

const boost::system::error_category& refusal_category() {
  // One shared instance, because Boost tells categories without an id apart by address.
  static const RefusalCategory category;
  return category;
}

}  // namespace zenfa

/*
 * Gives the URL error codes their category and fixed texts, and wraps a parse failure with the
 * input that caused it. Details such as the offending input travel in the Error's own text, since
 * a category sees only the number.
 */
#include "platform/url/error.h"

#include "platform/text/quote.h"

namespace platform::url {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "url"; }
  // A number outside errc matches no case and gets the generic text after the switch.
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::invalid_escape:
        return "invalid URL escape";
      case errc::invalid_host_character:
        return "invalid character in host name";
      case errc::invalid_port:
        return "invalid port after host";
      case errc::missing_bracket:
        return "missing ']' in host";
      case errc::invalid_ip_literal:
        return "invalid IP-literal";
      case errc::control_character:
        return "net/url: invalid control character in URL";
      case errc::missing_scheme:
        return "missing protocol scheme";
      case errc::colon_in_first_segment:
        return "first path segment in URL cannot contain colon";
      case errc::invalid_userinfo:
        return "net/url: invalid userinfo";
      case errc::empty_url:
        return "empty url";
      case errc::invalid_request_uri:
        return "invalid URI for request";
      case errc::semicolon_separator:
        return "invalid semicolon separator in query";
    }
    return "url error";
  }
};

}  // namespace

// Categories like this one compare by address, so every code must refer to this single instance,
// built on first use.
const boost::system::error_category& url_category() {
  static const Category category;
  return category;
}

// Keeps the cause's code, so callers can still test for it, and changes only the text: input ":x"
// with the cause text "missing protocol scheme" gives: parse ":x": missing protocol scheme.
platform::Error parse_error(std::string_view input, const platform::Error& cause) {
  std::string text = "parse ";
  text::append_quoted(text, input);
  text += ": ";
  text += cause.message();
  return platform::Error(cause.code(), std::move(text));
}

}  // namespace platform::url

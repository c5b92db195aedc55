// Feeds arbitrary bytes to form parsing as a request would bring them: the first byte picks
// the method, the Content-Type and the size of the pieces the body arrives in; the first
// line is the request target, the rest the body. Traps when the forms are not the query's
// and the body's values as the query parser reads them (body values first), when
// form_value disagrees with the form, or when the body is no longer there to forward.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/form.h"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace url = platform::url;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "form_fuzz: %s\n", what);
    __builtin_trap();
  }
}

// A body that arrives in pieces of a given size, as from a connection.
class PieceReader final : public http::BodyReader {
 public:
  PieceReader(std::string_view bytes, std::size_t piece) : rest_(bytes), piece_(piece) {}

  asio::awaitable<platform::Result<std::string_view>> read_some() override {
    std::string_view out = rest_.substr(0, piece_);
    rest_.remove_prefix(out.size());
    co_return out;
  }

 private:
  std::string_view rest_;
  std::size_t piece_;
};

// The form as the query parser reads body and query, body values first.
url::Values expected_form(const url::Values& post_form, std::string_view raw_query) {
  url::Values form = post_form;
  (void)url::parse_query(raw_query, form);
  return form;
}

asio::awaitable<void> check_form(std::uint8_t options, std::string_view target,
                                 std::string_view body_bytes) {
  static constexpr const char* methods[] = {"POST", "PUT", "PATCH", "GET"};
  static constexpr const char* types[] = {"application/x-www-form-urlencoded",
                                          "Application/X-WWW-Form-Urlencoded ; charset=utf-8",
                                          "application/json", nullptr};
  auto parsed_url = url::parse_request_uri(target);
  if (!parsed_url) co_return;  // the server refuses such a request before any handler

  http::IncomingRequest::Head head;
  const char* method = methods[options & 3];
  head.method_string(method);
  head.target(target);
  if (const char* type = types[(options >> 2) & 3]) head.set("Content-Type", type);
  const std::size_t piece = 1 + (options >> 4) * 97;
  auto reader = std::make_unique<PieceReader>(body_bytes, piece);
  http::BodyReader* raw = reader.get();  // before the move: arguments have no set order
  http::Body body(raw, body_bytes.size(), std::move(reader));
  http::Context ctx;
  http::IncomingRequest req(std::move(head), std::move(*parsed_url), "127.0.0.1:1", std::move(body),
                            ctx);

  platform::Error err = co_await http::parse_form(req);
  check(req.form.has_value() && req.post_form.has_value(), "a form left unparsed");

  const std::string_view m = method;
  const bool form_body = (m == "POST" || m == "PUT" || m == "PATCH") && ((options >> 2) & 3) < 2;
  const url::ParsedQuery body_values = url::parse_query(form_body ? body_bytes : "");
  check(*req.post_form == body_values.values, "post form is not the body's values");
  check(*req.form == expected_form(body_values.values, req.url().raw_query),
        "form is not the body's values then the query's");
  if (!body_values.error && !url::parse_query(req.url().raw_query).error) {
    check(!err, "an error from values that parse");
  }
  for (const auto& [name, values] : *req.form) {
    check(co_await http::form_value(req, name) == values.front(), "form_value differs");
  }

  auto forwarded = co_await req.read_body();
  check(forwarded.has_value() && *forwarded == body_bytes, "the body is not there to forward");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t newline = in.find('\n');
  const std::string_view target = in.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? "" : in.substr(newline + 1);

  asio::io_context ioc;
  asio::co_spawn(ioc, check_form(data[0], target, body), asio::detached);
  ioc.run();
  return 0;
}

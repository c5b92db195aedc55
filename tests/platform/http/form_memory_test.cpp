// What parsing a form costs in memory, for bodies made to cost the most per byte: a huge
// value, pairs of a byte or two, names that never repeat. Before the values were packed, an
// empty pair cost some forty times its size, and the form held a second copy of the body's
// values.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "platform/http/form.h"
#include "tests/support/heap_peak.h"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;

constexpr std::size_t kBody = 4 << 20;

std::string repeated(std::string head, std::string_view unit) {
  while (head.size() + unit.size() <= kBody) head += unit;
  return head;
}

// a=1&b=1&...: names from a counter in base 62, each once.
std::string distinct_names() {
  static constexpr std::string_view digits =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string body;
  for (std::size_t n = 0; body.size() + 8 <= kBody; ++n) {
    for (std::size_t k = n;; k = k / digits.size() - 1) {
      body += digits[k % digits.size()];
      if (k < digits.size()) break;
    }
    body += "=1&";
  }
  return body;
}

std::size_t parse_peak(const std::string& target, const std::string& body, http::Context& ctx,
                       std::optional<platform::url::Values>& form) {
  http::IncomingRequest::Head head;
  head.method(boost::beast::http::verb::post);
  head.target(target);
  head.set(boost::beast::http::field::content_type, "application/x-www-form-urlencoded");
  http::IncomingRequest req(std::move(head), *platform::url::parse_request_uri(target),
                            "127.0.0.1:1", http::Body(body), ctx);
  std::size_t peak = heap_peak::during([&] {
    asio::io_context ioc;
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { (void)co_await http::parse_form(req); },
        asio::detached);
    ioc.run();
  });
  form = std::move(req.form);
  return peak;
}

TEST(FormMemory, HostileBodiesCostAFewTimesTheirSize) {
  struct Case {
    const char* name;
    std::string target, body;
    double per_byte;  // the most heap bytes live at once per body byte, beyond the body
    std::string_view query_name = {}, query_value = {};  // a value the form has from the query
  };
  const Case cases[] = {
      {"one value of commas", "/", repeated("ip=", ","), 2},
      {"one address repeated", "/", repeated("ip=1", ",1"), 2},
      {"empty pairs", "/", repeated("", "a&"), 2},
      {"empty values", "/", repeated("", "a=&"), 2},
      {"two names in turn", "/", repeated("", "a&b&"), 2},
      // The query's values make the form differ from the body's: it must not copy them.
      {"distinct names and a query", "/?q_=2", distinct_names(), 4, "q_", "2"},
  };
  for (const Case& c : cases) {
    http::Context ctx;
    std::optional<platform::url::Values> form;
    const std::size_t peak = parse_peak(c.target, c.body, ctx, form);
    ASSERT_TRUE(form) << c.name;
    if (!c.query_name.empty()) EXPECT_EQ(form->get(c.query_name), c.query_value) << c.name;
    EXPECT_LE(static_cast<double>(peak),
              c.per_byte * static_cast<double>(c.body.size()) + (1 << 20))
        << c.name << ": " << peak << " bytes at once for " << c.body.size();
  }
}

}  // namespace

/*
 * Fills a request's two form tables on first use and keeps them in the request. parse_form() reads
 * a body only for POST, PUT and PATCH, then adds the query's values behind the body's;
 * form_value() calls it when the form is still absent.
 */
#include "platform/http/form.h"

#include "platform/asio/turns.h"

#include <boost/beast/core/string.hpp>
#include <boost/system/errc.hpp>

namespace platform::http {
namespace asio = boost::asio;

namespace {

std::string media_type(const Fields& header) {
  auto it = header.find(boost::beast::http::field::content_type);
  std::string_view value = it == header.end() ? "" : it->value();
  // "Application/JSON; charset=utf-8" gives "application/json" once lowered. Without a semicolon
  // find() returns npos, and substr() takes the whole value.
  std::string type(trim_blanks(value.substr(0, value.find(';'))));
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

asio::awaitable<Error> parse_post_form(IncomingRequest& req, url::Values& values) {
  if (media_type(req.header()) != "application/x-www-form-urlencoded") co_return Error();
  auto body = co_await req.body().buffer(max_form_size);  // parsed in place
  if (!body) {
    if (body.error() == body_too_large().code()) {
      // Keeps the error code, so callers can still test for it, and changes only the message.
      co_return Error(body.error().code(), "http: POST too large");
    }
    co_return body.error();
  }
  // In turns: a body of megabytes must not hold the thread's other connections.
  url::QueryParsing parsing(*body, values);
  co_await platform::in_turns(parsing);
  co_return parsing.error();
}

}  // namespace

asio::awaitable<Error> parse_form(IncomingRequest& req) {
  Error err;
  if (!req.post_form) {
    url::Values post;
    std::string_view method = req.method();
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      err = co_await parse_post_form(req, post);
    }
    // Stored even after an error or for a method without a form body, so the body is not parsed
    // again. A later parse_form() therefore does not report the body's error a second time.
    req.post_form = std::move(post);
  }
  if (!req.form) {
    // The copy shares the body's values; the query's go into a table of their own.
    url::Values form = *req.post_form;
    Error query_error = url::parse_query(req.url().raw_query, form);
    // The body's error wins; the query is parsed either way.
    if (!err) err = query_error;
    req.form = std::move(form);
  }
  co_return err;
}

asio::awaitable<std::string> form_value(IncomingRequest& req, std::string_view name) {
  // The error is dropped, but parse_form() sets req.form even when it fails, so the dereference
  // below holds.
  if (!req.form) (void)co_await parse_form(req);
  co_return std::string(req.form->get(name));
}

}  // namespace platform::http

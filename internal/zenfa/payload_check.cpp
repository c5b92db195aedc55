/*
 * Checks the upstream addresses and domains that a write request carries. check_write is the main
 * path: the Content-Type picks a form check, a JSON check or a refusal, and a request that passes
 * then has the "ip" values of its query checked as well. Addresses from a form or the query are
 * split as lists before validation, while those of a JSON body go to it as decoded. An Error that
 * tests false means accepted, and the first refusal ends the check.
 */
#include "internal/zenfa/payload_check.h"

#include <fmt/format.h>

#include <boost/beast/core/string.hpp>

#include "internal/zenfa/refusal.h"
#include "internal/zenfa/request_payload.h"
#include "internal/zenfa/upstream_address.h"
#include "internal/zenfa/utils.h"
#include "platform/http/body.h"
#include "platform/json/in_turns.h"
#include "platform/url/values.h"

namespace zenfa {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using platform::Error;

// The JSON media type in any spelling, and the other types that name JSON.
bool is_json_type(std::string_view content_type) {
  constexpr std::string_view suffix = "+json";
  const std::string_view type = media_type_of(content_type);
  return is_json_media_type(content_type) || boost::beast::iequals(type, "text/json") ||
         (type.size() > suffix.size() &&
          boost::beast::iequals(type.substr(type.size() - suffix.size()), suffix));
}

bool has_body(const platform::http::IncomingRequest& req) {
  // An unknown length counts as a body, because an empty optional is unequal to one holding 0.
  // Such a request is sniffed, not passed over as empty.
  return req.content_length() != std::optional<std::uint64_t>(0);
}

Error unreadable(std::string_view content_type) {
  return refuse(Refusal::unreadable_body,
                fmt::format("unsupported content type: {}, expected application/json or {}",
                            content_type, kFormContentType));
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

BodyReading body_reading(const platform::http::IncomingRequest& req) {
  const std::string_view content_type = content_type_of(req.header());
  const std::string_view type = media_type_of(content_type);
  if (is_form_media_type(content_type)) return BodyReading::form;
  // The type is tested before the length, so a JSON type with a declared length of 0 still goes to
  // the decoder.
  if (is_json_type(content_type)) return BodyReading::json;
  if (type.size() >= 10 && boost::beast::iequals(type.substr(0, 10), "multipart/")) {
    return BodyReading::multipart;
  }
  return has_body(req) ? BodyReading::sniffed : BodyReading::none;
}

Error single_content_type(const platform::http::Fields& header) {
  if (header.count(bhttp::field::content_type) <= 1) return Error();
  return refuse(Refusal::unreadable_body, "more than one Content-Type header");
}

asio::awaitable<platform::Result<std::string>> read_json_body(platform::http::IncomingRequest& req,
                                                              std::size_t limit) {
  // A body declared too long is refused unread.
  auto too_large = [] {
    return refuse(Refusal::body_too_large, platform::http::body_too_large().message());
  };
  auto declared = req.content_length();
  // The declared length is only a shortcut. A body that declares none, or is already buffered, is
  // left to read_body and its limit.
  if (declared && *declared > limit && !req.body().buffered()) co_return too_large();
  auto body = co_await req.read_body(limit);
  // Only this error becomes a Refusal, which refusal_status maps to 413; other read errors pass
  // through as they are.
  if (!body && body.error() == platform::http::body_too_large().code()) co_return too_large();
  co_return body;
}

bool is_host_name(std::string_view domain) {
  // Removed once, before the length is measured: "*.example.com" passes, "*.*.example.com" fails
  // at the second star, and "*." alone fails as empty.
  if (domain.starts_with("*.")) domain.remove_prefix(2);
  if (domain.empty() || domain.size() > 253) return false;
  // Characters seen since the last dot. A dot at zero refuses ".a" and "a..b", the final test
  // refuses "a.", and the 64th character of a label refuses the name.
  std::size_t label = 0;
  for (char c : domain) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (!is_label_char(c) || ++label > 63) {
      return false;
    }
  }
  return label > 0;
}

Error check_domain(std::string_view domain) {
  if (is_host_name(domain)) return Error();
  return refuse(Refusal::invalid_domain, fmt::format("invalid domain: {}", domain));
}

Error check_path_domain(const platform::http::IncomingRequest& req) {
  for (const auto& [name, value] : req.context().vars()) {
    // An empty path value is refused here, whereas check_form skips empty "domain" values.
    if (name == "domain") return check_domain(value);
  }
  return Error();
}

asio::awaitable<Error> check_ip_values(platform::http::Context& ctx,
                                       std::vector<std::string_view> values,
                                       IpFormatError format_error, platform::redis::Client& store) {
  // Stays unset until a non-empty value after the first turns up, so a single value costs one
  // validation. For "", "a", "b" the first is skipped, and a and b are validated together.
  std::optional<std::vector<std::string>> rest;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].empty()) continue;
    auto list = co_await separate_in_turns(values[i]);
    if (!list) co_return format_error(values[i], list.error());
    if (i == 0) {
      // The first value alone, so that its refusal is the one it always was.
      if (Error e = co_await validate_upstream_addresses(ctx, *list, store)) co_return e;
      continue;
    }
    if (!rest) rest.emplace();
    rest->insert(rest->end(), std::make_move_iterator(list->begin()),
                 std::make_move_iterator(list->end()));
  }
  if (rest) co_return co_await validate_upstream_addresses(ctx, rest, store);
  co_return Error();
}

// The views point into values, which has to stay alive and unchanged until the check that uses
// them has finished.
std::vector<std::string_view> ip_values(const platform::url::Values& values) {
  auto all = values.all("ip");
  return std::vector<std::string_view>(all.begin(), all.end());
}

namespace {

asio::awaitable<Error> check_form(platform::http::IncomingRequest& req, const WriteCheck& check,
                                  platform::redis::Client& store) {
  if (auto body = co_await read_form(req); !body) co_return body.error();
  // req.form stays as it is while its values are used.
  if (Error e = co_await check_ip_values(req.context(), ip_values(*req.form), check.format_error,
                                         store)) {
    co_return e;
  }
  for (std::string_view domain : req.form->all("domain")) {
    if (!domain.empty()) {
      if (Error e = check_domain(domain)) co_return e;
    }
  }
  req.set_read_body();
  co_return Error();
}

asio::awaitable<Error> check_json(platform::http::IncomingRequest& req, const WriteCheck& check,
                                  bool typed, platform::redis::Client& store) {
  auto body = co_await read_json_body(req, check.max_json_body);
  if (!body) co_return body.error();
  // The decoder works on a view of *body, so the body is moved away only after decoding; targets
  // owns its strings and outlasts that move.
  auto targets = co_await check.decode(*body);
  if (!targets) {
    if (typed) co_return targets.error();
    co_return unreadable(content_type_of(req.header()));
  }
  // The addresses are checked exactly as written: no splitting, trimming or sorting.
  Error refused = co_await validate_upstream_addresses(req.context(), targets->ip, store);
  // The refusal is kept in a variable instead of returned at once, so that the address list is
  // released in turns whether or not the request passes.
  if (!refused && !targets->domain.empty()) refused = check_domain(targets->domain);
  co_await platform::json::release_in_turns(std::move(targets->ip));
  if (refused) co_return refused;
  // Reading took the body off the request; the same text is put back here, and only when no check
  // refused it.
  req.set_body(std::move(*body));
  co_return Error();
}

}  // namespace

asio::awaitable<Error> check_write(platform::http::IncomingRequest& req, WriteCheck check,
                                   platform::redis::Client& store) {
  // Has to come before body_reading, which judges by a single type.
  if (Error e = single_content_type(req.header())) co_return e;
  BodyReading reading = body_reading(req);
  if (reading == BodyReading::form) co_return co_await check_form(req, check, store);
  if (reading == BodyReading::multipart) co_return unreadable(content_type_of(req.header()));
  if (reading == BodyReading::json || reading == BodyReading::sniffed) {
    if (Error e = co_await check_json(req, check, reading == BodyReading::json, store)) {
      co_return e;
    }
  }
  // A form parser upstream reads "ip" from the query whatever the body is.
  const auto query = platform::url::parse_query(req.url().raw_query);
  co_return co_await check_ip_values(req.context(), ip_values(query.values), check.format_error,
                                     store);
}

}  // namespace zenfa

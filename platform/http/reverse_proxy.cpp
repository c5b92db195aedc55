/*
 * Relays a request to an upstream and streams the answer back through a ResponseWriter. serve()
 * fixes the order: copy, hooks, forwarding rules, exchange, reply hook, header, body, trailers.
 * Until the reply's fields are put in the writer, a failure goes to the error handler; once the
 * body is being copied, it can only cut the reply short.
 */
#include "platform/http/reverse_proxy.h"

#include <cctype>

#include "platform/http/hop_headers.h"
#include "platform/http/listen.h"
#include "platform/http/parse.h"
#include "platform/log/log.h"
#include "platform/url/values.h"

namespace platform::http {
namespace asio = boost::asio;
using boost::beast::http::field;

namespace {

Error field_too_large(std::string_view name) {
  return Error(ParseError::field_too_large, "reverse proxy: " + std::string(name) +
                                                " would be longer than " +
                                                std::to_string(max_field_size) + " bytes");
}

}  // namespace

std::string clean_query_params(std::string_view query) {
  for (std::size_t i = 0; i < query.size();) {
    if (query[i] == ';') return url::parse_query(query).values.encode();
    if (query[i] == '%') {
      // The bounds test comes first, so a '%' near the end never reads past the view. In "a=%4"
      // the '%' is at 2 and 2 + 2 reaches the size 4, so the query is re-encoded; "a=%41" has size
      // 5, passes, and i moves to 5.
      if (i + 2 >= query.size() || !std::isxdigit(static_cast<unsigned char>(query[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(query[i + 2]))) {
        return url::parse_query(query).values.encode();
      }
      i += 3;
    } else {
      ++i;
    }
  }
  return std::string(query);
}

void copy_incoming(IncomingRequest& in, OutgoingRequest& out) {
  out.method = in.method();
  out.url = in.url();
  auto host = find_first(in.header(), field::host);
  if (host != in.header().end()) out.host = host->value();
  // Copied, not moved: finish_outgoing() still looks for "Te" in the incoming header.
  out.header = in.header();
  if (in.content_length() == std::optional<std::uint64_t>(0)) {
    out.body = Body();
  } else {
    out.body = std::move(in.body());
  }
  out.form_parsed = in.form_parsed();
}

Error finish_outgoing(const IncomingRequest& in, OutgoingRequest& out) {
  if (out.form_parsed) out.url.raw_query = clean_query_params(out.url.raw_query);
  remove_hop_by_hop(out.header);
  // Tells the upstream that trailers will get through, but only when the client said so.
  if (has_token(in.header(), "Te", "trailers")) out.header.set("Te", "trailers");
  if (auto host = in.remote_host()) {
    // Read from `out`, so a hook's change to the field counts: with "a, b" left there and client c
    // the result is "a, b, c"; with the field removed it is "c".
    std::string value = joined_values(out.header, "X-Forwarded-For");
    if (!value.empty()) value += ", ";
    value += *host;
    if (value.size() > max_field_size) return field_too_large("X-Forwarded-For");
    out.header.set("X-Forwarded-For", value);
  }
  return Error();
}

namespace {

asio::awaitable<void> default_error_handler(ResponseWriter& w, IncomingRequest&, const Error& e) {
  log::printf("http: proxy error: {}", e.message());
  w.write_header(502);
  co_return;
}

bool streams_events(const Fields& header) {
  auto it = find_first(header, field::content_type);
  if (it == header.end()) return false;
  std::string_view type = it->value();
  // Without a ';' find() gives npos and the whole value stays.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type == "text/event-stream";
}

// Copies the reply body piece by piece; false when it broke off (the reply is then cut).
// `flush_each` sends every piece as it arrives.
asio::awaitable<bool> copy_body(UpstreamResponse& res, ResponseWriter& w, bool flush_each) {
  for (;;) {
    auto piece = co_await res.body.read_some();
    if (!piece) {
      log::printf("reverse proxy: upstream reply body broke off: {}", piece.error().message());
      co_return false;
    }
    if (piece->empty()) co_return true;
    Error e = co_await w.write(*piece);
    if (!e && flush_each) e = co_await w.flush();
    if (e) co_return false;  // the client is gone
  }
}

}  // namespace

asio::awaitable<void> ReverseProxy::serve(IncomingRequest& in, ResponseWriter& w) const {
  // Callers await the returned handler in the same expression, so a temporary Error passed by
  // reference lives until the handler is done.
  auto on_error = [this](ResponseWriter& w, IncomingRequest& in, const Error& e) {
    return error_handler ? error_handler(w, in, e) : default_error_handler(w, in, e);
  };
  OutgoingRequest out(in.context(), &in);
  copy_incoming(in, out);
  if (retarget) retarget(out);
  if (rewrite) co_await rewrite(out);
  if (Error e = finish_outgoing(in, out)) {
    co_await on_error(w, in, e);
    co_return;
  }

  // Kept in a named local because the coroutine reaches `w` through the lambda object, which must
  // outlive each interim reply being passed on.
  InterimHandler pass_interim = [&w](unsigned status,
                                     const Fields& fields) -> asio::awaitable<void> {
    co_await w.write_interim(status, fields);
  };
  auto res = co_await round_trip(transport, out, pass_interim);
  if (!res) {
    co_await on_error(w, in, res.error());
    co_return;
  }
  remove_hop_by_hop(res->header);
  res->read_limit = max_read_reply;
  if (modify_response) {
    Error e = co_await modify_response(*res);
    if (e) {
      res->body = Body();  // drops the upstream connection
      co_await on_error(w, in, e);
      co_return;
    }
  }

  std::string trailer_names;
  for (const auto& name : res->trailer_names) {
    if (!trailer_names.empty()) trailer_names += ", ";
    trailer_names += name;
  }
  // Checked before the writer's header is touched, so the error handler does not start with the
  // upstream's fields in it.
  if (trailer_names.size() > max_field_size) {
    res->body = Body();
    co_await on_error(w, in, field_too_large("Trailer"));
    co_return;
  }
  // Event streams and bodies of unknown length go out as they arrive.
  const bool flush_each = streams_events(res->header) || !res->body.length();
  if (w.header().begin() == w.header().end()) {
    // The fields as they are, names and order kept: no field stored again.
    w.header() = std::move(res->header);
  } else {
    for (const auto& f : res->header) w.header().insert(f.name_string(), f.value());
  }
  // Set after the fields are in place, since the move assignment would wipe it, and before the
  // first write, since later header changes are ignored.
  if (!trailer_names.empty()) w.header().set(field::trailer, trailer_names);
  w.write_header(res->status);
  bool complete = co_await copy_body(*res, w, flush_each);
  if (!complete) {
    // The head may already be with the client, so an error status can no longer replace it.
    w.abort();
    co_return;
  }
  // Asked after copy_body() has reached the end, because trailers follow the body on the wire.
  if (const Fields* trailers = res->trailers()) {
    for (const auto& f : *trailers) w.trailers().insert(f.name_string(), f.value());
  }
}

}  // namespace platform::http

// The checks that every server and website write goes through, whatever its route, its
// Content-Type or where in the request its upstream addresses stand: the body is read the
// way the upstream may read it (a form, or JSON whatever the type says), every "ip" value of
// the body and the query is checked, and a body the gateway cannot read is refused rather
// than forwarded unchecked.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/fields.h"
#include "platform/http/incoming_request.h"
#include "platform/redis/client.h"
#include "platform/url/values.h"

namespace zenfa {

// How the body of a write is read for the addresses it may carry. The first Content-Type
// decides; the exact types are what the hooks that take a body apart go by.
enum class BodyReading {
  none,       // no body: only the query can carry addresses
  form,       // the form media type, in any letter case, with any parameters
  json,       // a JSON media type (application/json, text/json, any */*+json), any spelling
  sniffed,    // no type, or another one: read as JSON, refused when it is none
  multipart,  // multipart/*: refused, the gateway does not take it apart
};
BodyReading body_reading(const platform::http::IncomingRequest& req);

// Refuses (415) a request with more than one Content-Type: the upstream may go by another
// one than the one checked.
platform::Error single_content_type(const platform::http::Fields& header);

// The body that the gateway decodes as JSON, at most `limit` bytes. A longer one is refused
// with 413 and "http: request body too large", before it is read when its length says so.
boost::asio::awaitable<platform::Result<std::string>> read_json_body(
    platform::http::IncomingRequest& req, std::size_t limit);

// A host name as the frontend nodes key websites by: letters, digits, hyphens and dots,
// labels of 1 to 63, at most 253 in all, with an optional leading "*.".
bool is_host_name(std::string_view domain);
// Refuses (400) a domain that is not a host name.
platform::Error check_domain(std::string_view domain);
// check_domain of the route's {domain}, when the route has one.
platform::Error check_path_domain(const platform::http::IncomingRequest& req);

// The refusal of an "ip" value that does not split as an address list.
using IpFormatError = platform::Error (*)(std::string_view value, const platform::Error& csv);

// Checks every non-empty "ip" value in order, each split as a list: the first one exactly as
// alone, then the rest together. A value that does not split is refused with `format_error`.
boost::asio::awaitable<platform::Error> check_ip_values(platform::http::Context& ctx,
                                                        std::vector<std::string_view> values,
                                                        IpFormatError format_error,
                                                        platform::redis::Client& store);

// The "ip" values of parsed form values, in order.
std::vector<std::string_view> ip_values(const platform::url::Values& values);

// What a JSON write carries that is checked: its addresses and the domain it names.
struct PayloadTargets {
  std::optional<std::vector<std::string>> ip;
  std::string domain;
};
// Decodes in turns of the thread (platform/json/in_turns.h); `body` outlives the call.
using DecodeTargets =
    boost::asio::awaitable<platform::Result<PayloadTargets>> (*)(std::string_view body);

struct WriteCheck {
  DecodeTargets decode;
  IpFormatError format_error;
  std::size_t max_json_body;
};

// The check of a write on a route without a form-only rule (AddServer, the website writes):
// a form's "ip" values and "domain"; a JSON body's addresses and domain (a decode error is
// returned for a JSON type, and refused with 415 for a body of another type); multipart
// refused; the query's "ip" values in every case. A form is left parsed in req.form.
// `check` is taken by value: the coroutine outlives the caller's temporaries.
boost::asio::awaitable<platform::Error> check_write(platform::http::IncomingRequest& req,
                                                    WriteCheck check,
                                                    platform::redis::Client& store);

}  // namespace zenfa

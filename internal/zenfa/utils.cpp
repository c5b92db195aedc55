#include "internal/zenfa/utils.h"

#include <algorithm>

#include "platform/csv/reader.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/text/rune.h"

namespace zenfa {

std::string domain_of(const platform::http::UpstreamResponse& res) {
  std::string domain(res.context().var("domain"));
  if (domain.empty()) {
    platform::log::printf("Cannot parse domain from the path {}", res.request().url.path);
  }
  return domain;
}

boost::asio::awaitable<void> APIError(platform::http::ResponseWriter& w, std::string_view message,
                                      unsigned code) {
  w.header().set(boost::beast::http::field::content_type, "application/json; charset=UTF-8");
  w.write_header(code);
  std::string body = "{\"code\":";
  body += std::to_string(code);
  body += ",\"message\":";
  platform::json::encode_string(body, message);
  body += "}\n";
  co_await w.write(body);  // a client that is gone cannot be told anything
  platform::log::printf("Error {}: {}", code, message);
}

platform::Result<std::vector<std::string>> SeparateString(std::string_view text) {
  if (text.empty()) return std::vector<std::string>{};
  auto record = platform::csv::read_record(text, {.comma = ',', .trim_leading_space = true});
  if (!record) return record.error();
  std::vector<std::string> list = std::move(*record);
  for (std::string& item : list) item = ClearString(item);
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

std::string ClearString(std::string_view text) {
  // Trimming comes first, so a code point dropped by the filter can leave a blank at an end.
  std::string_view trimmed = platform::text::trim_space(text);
  std::string out;
  out.reserve(trimmed.size());
  while (!trimmed.empty()) {
    platform::text::Rune r = platform::text::decode_rune(trimmed);
    if (r.valid && r.code >= 0x20 && r.code <= 0x7E) out.push_back(static_cast<char>(r.code));
    trimmed.remove_prefix(r.size);
  }
  return out;
}

}  // namespace zenfa

// Feeds arbitrary bytes, as a JSON document, to the one-pass filter (json::transcode) and to
// the record path (decode, give the websites their stored settings, encode) for several
// record types, and traps when the filter takes a document the record path refuses, or
// gives a text that is not the record path's text. The websites' stored settings come from a
// small store held in memory, the same for both paths. Then the same work in steps of a size
// the document picks (Decoding, Transcoding, Encoding, ReencodingAny) against the work done
// at once, trapping where they differ.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quillstead/website.h"
#include "internal/zenfa/model/server.h"
#include "internal/zenfa/model/user.h"
#include "internal/zenfa/model/website.h"
#include "internal/zenfa/model/website_settings_fill.h"
#include "platform/json/json.h"
#include "platform/json/transcode.h"
#include "tests/platform/json/transcode_records.h"

namespace json = platform::json;

namespace {

using zenfa::model::Server;
using zenfa::model::User;
using zenfa::model::Website;
using zenfa::model::WebsiteSettings;

// The store: the records of a few domains, one of them with every option, one with none,
// one that is not JSON, one whose options have the wrong type, and one under the empty
// domain (websites without a domain read it). Any other domain has no record.
const std::map<std::string, std::string>& store() {
  static const std::map<std::string, std::string> records = {
      {quillstead::store_key("a.example"),
       R"({"options":{"enable_http3":"1","certs_issuer":"1","webhook":"w"},)"
       R"("certificate":{"issuer":"i","public":"p","private":"k"}})"},
      {quillstead::store_key("full.example"),
       R"({"domain":"full.example","subdomains":["www"],"upstreams":["10.1.2.3:443"],)"
       R"("options":{"cache_dynamic_pages":"0","cache_static_files":"1",)"
       R"("certs_issuer":"0","ddos_protection":"1","ddos_protection_advanced":"0",)"
       R"("early_hints":"1","enable_http3":"1","force_https":"1",)"
       R"("force_subdomains_redirect":"1","upstreams_use_https":"0",)"
       R"("vantorix_protection":"1","webhook":"https://hooks.example/<x>&y"},)"
       R"("status":"online","certificate":null,"servers":[],"early_hints_uris":null,)"
       R"("version":3,"int_state":"new"})"},
      {quillstead::store_key("empty.example"), R"({"options":{}})"},
      {quillstead::store_key("broken.example"), "not json"},
      {quillstead::store_key("typed.example"), R"({"options":{"force_https":1}})"},
      {quillstead::store_key(""), R"({"options":{"force_https":"1","certs_issuer":"3"}})"},
  };
  return records;
}

// What a multi-key read of the store returns for keys.
std::vector<std::optional<std::string>> fetch(const std::vector<std::string>& keys) {
  std::vector<std::optional<std::string>> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    auto it = store().find(k);
    out.push_back(it == store().end() ? std::nullopt : std::optional(it->second));
  }
  return out;
}

using transcoding::shown;

// Store keys as a list, for failure messages.
std::string joined(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (const auto& k : keys) {
    if (out.size() > 1) out += ", ";
    out += k;
  }
  return out + "]";
}

[[noreturn]] void fail(const char* type, const char* what, std::string_view doc,
                       std::string_view first, std::string_view second) {
  std::fprintf(stderr, "json_fuzz: %s: %s\n  document:   %s\n  one pass:   %s\n  records:    %s\n",
               type, what, shown(doc).c_str(), shown(first).c_str(), shown(second).c_str());
  __builtin_trap();
}

// The filter against the record path for doc read as T.
template <class T>
void check(const char* type, std::string_view doc) {
  auto taken = json::transcode<T>(doc);
  auto decoded = json::decode<T>(doc);
  if (!taken) return;  // it may decline anything
  if (!decoded) {
    fail(type, "the one pass takes what decode refuses", doc, taken->text,
         decoded.error().message());
  }
  T& value = *decoded;
  const std::vector<std::string> keys = zenfa::model::website_store_keys(value);
  zenfa::model::fill_website_settings(value, fetch(keys));
  const std::string expected = json::encode(value);

  // Holes are numbered as they are made; a member's default hole that its value then
  // replaced keeps its number but is no longer in the text.
  const std::vector<std::string> hole_keys = zenfa::model::hole_store_keys(*taken);
  if (hole_keys.size() > taken->keys.size()) {
    fail(type, "more holes in the text than numbered", doc, taken->text, expected);
  }
  if (hole_keys != keys) {
    fail(type, "the holes' keys are not the websites' keys", doc, joined(hole_keys), joined(keys));
  }
  if (taken->keys.empty()) {
    const bool control = std::any_of(taken->text.begin(), taken->text.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    if (control) fail(type, "a control byte in a text without holes", doc, taken->text, expected);
    if (taken->text != expected) fail(type, "texts differ", doc, taken->text, expected);
  } else {
    const std::string filled = zenfa::model::fill_website_holes(*taken, fetch(hole_keys));
    if (filled != expected) fail(type, "filled texts differ", doc, filled, expected);
  }
}

template <class Work>
void run_steps(Work& work) {
  while (!work.step()) {
  }
}

// The work in steps of `step` bytes against the same work at once, for doc read as T.
template <class T>
void check_steps(const char* type, std::string_view doc, std::size_t step) {
  const auto decoded = json::decode<T>(doc);
  json::Decoding<T> decoding(doc, step);
  run_steps(decoding);
  const auto stepped = std::move(decoding).result();
  if (decoded.has_value() != stepped.has_value()) {
    fail(type, "decoding in steps disagrees on success", doc, stepped ? "taken" : "refused",
         decoded ? "taken" : "refused");
  }
  if (!decoded) {
    if (stepped.error().message() != decoded.error().message()) {
      fail(type, "decoding in steps gives another error", doc, stepped.error().message(),
           decoded.error().message());
    }
  } else {
    const std::string text = json::encode(*decoded);
    if (json::encode(*stepped) != text) {
      fail(type, "decoding in steps gives another value", doc, json::encode(*stepped), text);
    }
    json::Encoding encoding(*decoded, step);
    run_steps(encoding);
    const std::string written = std::move(encoding).result();
    if (written != text) fail(type, "encoding in steps differs", doc, written, text);
  }
  const auto taken = json::transcode<T>(doc);
  json::Transcoding<T> transcoding(doc, step);
  run_steps(transcoding);
  const auto stepped_taken = std::move(transcoding).result();
  if (taken.has_value() != stepped_taken.has_value()) {
    fail(type, "transcoding in steps disagrees on taking", doc,
         stepped_taken ? "taken" : "declined", taken ? "taken" : "declined");
  }
  if (taken &&
      (stepped_taken->text != taken->text || stepped_taken->hole_keys() != taken->hole_keys())) {
    fail(type, "transcoding in steps differs", doc, stepped_taken->text, taken->text);
  }
}

void check_reencode_steps(std::string_view doc, std::size_t step) {
  const auto whole = json::reencode_any(doc);
  json::ReencodingAny reencoding(doc, step);
  run_steps(reencoding);
  const auto stepped = std::move(reencoding).result();
  const std::string a = stepped ? *stepped : "error: " + stepped.error().message();
  const std::string b = whole ? *whole : "error: " + whole.error().message();
  if (a != b) fail("any", "reencoding in steps differs", doc, a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  check<transcoding::Doc>("Doc", doc);
  check<transcoding::Twins>("Twins", doc);
  check<std::vector<Server>>("[]Server", doc);
  check<std::vector<User>>("[]User", doc);
  // As the list routes read them: a list that null leaves absent.
  check<std::optional<std::vector<Server>>>("*[]Server", doc);
  check<Website>("Website", doc);
  check<WebsiteSettings>("WebsiteSettings", doc);
  // Steps of 1 to 16 bytes, so that tokens are cut at every place.
  const std::size_t step = 1 + size % 16;
  check_steps<transcoding::Doc>("Doc", doc, step);
  check_steps<std::optional<std::vector<Server>>>("*[]Server", doc, step);
  check_steps<Website>("Website", doc, step);
  check_reencode_steps(doc, step);
  return 0;
}

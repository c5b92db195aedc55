#include "internal/zenfa/utils.h"

#include <algorithm>

#include "platform/asio/turns.h"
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

namespace {

// Appends ClearString(text) to out.
void append_cleared(std::string& out, std::string_view text) {
  // Trimming comes first, so a code point dropped by the filter can leave a blank at an end.
  std::string_view trimmed = platform::text::trim_space(text);
  while (!trimmed.empty()) {
    const auto c = static_cast<unsigned char>(trimmed.front());
    if (c < 0x80) {
      if (c >= 0x20 && c <= 0x7E) out.push_back(static_cast<char>(c));
      trimmed.remove_prefix(1);
      continue;
    }
    // Whatever is not ASCII goes, a valid sequence whole, an invalid byte alone.
    trimmed.remove_prefix(platform::text::decode_rune(trimmed).size);
  }
}

// The distinct cleaned fields of a list, sorted, held compact while the list is read: the
// fields go into one buffer, and each time the fields kept have doubled since the last
// round (or grown by a few thousand) they are sorted and their duplicates dropped. So a list
// costs memory by its distinct fields, not by its length (millions of empty fields cost
// one), for O(n log n) work in all.
class DistinctFields {
 public:
  void add(std::string_view field) {
    const std::size_t start = pool_.size();
    append_cleared(pool_, field);
    const Item item{start, pool_.size() - start};
    // A run of equal fields stops here, without waiting for the next round.
    if (!items_.empty() && text(items_.back()) == text(item)) {
      pool_.resize(start);
      return;
    }
    items_.push_back(item);
    if (items_.size() >= 2 * kept_items_ + 4096 || pool_.size() >= 2 * kept_bytes_ + 65536) {
      compact();
    }
  }

  std::vector<std::string> take() {
    compact();
    std::vector<std::string> list;
    list.reserve(items_.size());
    for (const Item& item : items_) list.emplace_back(text(item));
    return list;
  }

 private:
  struct Item {
    std::size_t offset, size;
  };

  std::string_view text(Item item) const { return {pool_.data() + item.offset, item.size}; }

  // Sorts the fields, drops the duplicates and the bytes that only they held.
  void compact() {
    auto less = [this](Item a, Item b) { return text(a) < text(b); };
    auto same = [this](Item a, Item b) { return text(a) == text(b); };
    std::sort(items_.begin(), items_.end(), less);
    items_.erase(std::unique(items_.begin(), items_.end(), same), items_.end());
    std::size_t bytes = 0;
    for (const Item& item : items_) bytes += item.size;
    std::string pool;
    pool.reserve(bytes);
    for (Item& item : items_) {
      const std::size_t offset = pool.size();
      pool.append(text(item));
      item.offset = offset;
    }
    pool_ = std::move(pool);
    kept_items_ = items_.size();
    kept_bytes_ = pool_.size();
  }

  std::string pool_;
  std::vector<Item> items_;
  std::size_t kept_items_ = 0;  // after the last round
  std::size_t kept_bytes_ = 0;
};

}  // namespace

struct SeparatingString::State {
  explicit State(std::string_view text)
      : reader(text, {.comma = ',', .trim_leading_space = true}) {}
  platform::csv::FieldReader reader;
  DistinctFields fields;
};

SeparatingString::SeparatingString(std::string_view text) : empty_(text.empty()) {
  if (!empty_) state_ = std::make_unique<State>(text);
}

SeparatingString::~SeparatingString() = default;

bool SeparatingString::step() {
  if (empty_ || done_) return true;
  const std::size_t until = state_->reader.read_bytes() + kSeparateStepBytes;
  std::string_view field;
  while (state_->reader.read_bytes() < until) {
    // A run of empty fields adds what one does: millions of commas go by in a search.
    if (state_->reader.skip_empty() > 0) state_->fields.add({});
    if (!state_->reader.next(field)) {
      done_ = true;
      return true;
    }
    state_->fields.add(field);
  }
  return false;
}

platform::Result<std::vector<std::string>> SeparatingString::result() && {
  if (empty_) return std::vector<std::string>{};
  if (state_->reader.error()) return state_->reader.error();
  return state_->fields.take();
}

platform::Result<std::vector<std::string>> SeparateString(std::string_view text) {
  SeparatingString separating(text);
  while (!separating.step()) {
  }
  return std::move(separating).result();
}

boost::asio::awaitable<platform::Result<std::vector<std::string>>> separate_in_turns(
    std::string_view text) {
  SeparatingString separating(text);
  co_await platform::in_turns(separating);
  co_return std::move(separating).result();
}

std::string ClearString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_cleared(out, text);
  return out;
}

}  // namespace zenfa

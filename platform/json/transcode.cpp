#include "platform/json/transcode.h"

#include <algorithm>
#include <new>
#include <numeric>

#include "platform/json/member_order.h"

namespace platform::json {

std::size_t Transcoded::next_hole(std::size_t from) const { return text.find(kHoleMark, from); }

std::string_view Transcoded::hole_key_at(std::size_t at) const {
  std::uint32_t id;
  std::memcpy(&id, text.data() + at + 1, sizeof id);
  const auto [offset, size] = keys[id];
  return std::string_view(key_text).substr(offset, size);
}

std::vector<std::string_view> Transcoded::hole_keys() const {
  std::vector<std::string_view> out;
  out.reserve(keys.size());
  std::size_t from = 0;
  hole_keys_step(
      from, [&](std::string_view key) { out.push_back(key); }, std::string::npos);
  return out;
}

namespace detail {

std::string no_type_name() { return "value"; }

void Transcoder::write_hole() {
  // JSON text as the writer makes it has no control bytes: the mark cannot be anything else.
  const auto id = static_cast<std::uint32_t>(holes->keys.size());
  holes->keys.emplace_back(0, 0);
  char mark[Transcoded::kHoleSize] = {Transcoded::kHoleMark};
  std::memcpy(mark + 1, &id, sizeof id);
  out.append(mark, sizeof mark);
}

void Transcoder::reorder(Record& r, std::size_t n, const std::string_view* quoted,
                         const std::uint64_t always, void (*const* write_default)(Transcoder&)) {
  std::array<int, 64> at;
  at.fill(-1);
  // Of a member defaulted and then read, the later entry is the one read.
  for (std::size_t k = r.fields_base; k < fields.size; ++k) {
    at[static_cast<std::size_t>(fields[k].member)] = static_cast<int>(k);
  }
  const std::size_t base = r.text_start;
  scratch.assign(out, base, std::string::npos);
  out.resize(base);
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    const bool has = at[i] >= 0;
    if (!has && !(always & (std::uint64_t{1} << i))) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(quoted[i]);
    if (has) {
      const Field& f = fields[static_cast<std::size_t>(at[i])];
      out.append(scratch, f.value_start - base, f.end - f.value_start);
    } else {
      write_default[i](*this);
    }
  }
}

void Transcoder::sort_map(std::size_t base) {
  const std::size_t n = map_entries.size() - base;
  if (n == 0) return;
  const auto first = map_entries.begin() + static_cast<std::ptrdiff_t>(base);
  const std::size_t keys_start = first->key_offset;
  const std::size_t text_start = first->text_start;
  const char* keys = map_keys.data();
  auto key = [keys](const MapEntry& e) {
    return std::string_view(keys + e.key_offset, e.key_size);
  };
  auto before = [&](const MapEntry& a, const MapEntry& b) { return key(a) < key(b); };
  if (!in_member_order(first, map_entries.end(), before)) {
    const auto kept =
        sort_members(first, map_entries.end(), before,
                     [&](const MapEntry& a, const MapEntry& b) { return key(a) == key(b); });
    scratch.assign(out, text_start, std::string::npos);
    out.resize(text_start);
    for (auto i = first; i != kept; ++i) {
      if (i != first) out.push_back(',');
      out.append(scratch, i->text_start - text_start, i->end - i->text_start);
    }
  }
  map_keys.resize(keys_start);
  map_entries.resize(base);
}

namespace {

void start(Transcoder& t, std::string_view json, Transcoded& result) {
  t.out.clear();
  t.records.clear();
  t.fields.size = 0;
  t.map_entries.clear();
  t.map_keys.clear();
  t.holes = &result;
  // The text is mostly as long as the reply read, or a little longer (members written with
  // their defaults): the room for a sixteenth more spares a copy of the whole text near its end.
  t.out.reserve(json.size() + json.size() / 16 + 64);
}

bool transcode_once(std::string_view json, const Ops& root, Transcoded& result) {
  thread_local Transcoder t;
  start(t, json, result);
  const bool taken = read_whole(json, {&t, &root});
  // The buffers stay with the thread for the next reply, unless one huge reply grew them.
  constexpr std::size_t kKept = 1 << 20;
  if (t.scratch.capacity() > kKept) std::string().swap(t.scratch);
  if (t.map_keys.capacity() > kKept) std::string().swap(t.map_keys);
  if (!taken) {
    std::string().swap(t.out);
    return false;
  }
  result.text = std::move(t.out);
  return true;
}

}  // namespace

bool transcode(std::string_view json, const Ops& root, Transcoded& result) {
  try {
    return transcode_once(json, root, result);
  } catch (const std::bad_alloc&) {
    return false;  // the record path tells the error
  }
}

SteppedTranscode::SteppedTranscode(std::string_view json, const Ops& root, std::size_t step_bytes)
    : json_(json), root_(&root), step_bytes_(step_bytes) {}

SteppedTranscode::~SteppedTranscode() = default;

bool SteppedTranscode::step() {
  if (done_) return true;
  if (json_.size() <= step_bytes_) {
    taken_ = transcode(json_, *root_, result_);
    done_ = true;
    return true;
  }
  try {
    if (!parse_) {
      own_ = std::make_unique<Transcoder>();
      start(*own_, json_, result_);
      parse_ = std::make_unique<SteppedParse>(json_, Slot{own_.get(), root_}, step_bytes_);
    }
    if (!parse_->step()) return false;
    taken_ = read_whole(parse_->attempt());
    if (taken_) result_.text = std::move(own_->out);
  } catch (const std::bad_alloc&) {
    taken_ = false;  // the record path tells the error
  }
  done_ = true;
  parse_.reset();
  own_.reset();
  return true;
}

std::optional<Transcoded> SteppedTranscode::result() && {
  if (!taken_) return std::nullopt;
  return std::move(result_);
}

}  // namespace detail
}  // namespace platform::json

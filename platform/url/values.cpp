#include "platform/url/values.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <stdexcept>
#include <utility>

#include "platform/url/error.h"
#include "platform/url/escape.h"

namespace platform::url {
namespace detail {
namespace {

void put_varint(std::string& out, std::size_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

std::size_t varint_size(std::size_t n) {
  std::size_t size = 1;
  for (; n >= 0x80; n >>= 7) ++size;
  return size;
}

std::size_t take_varint(std::string_view& s) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(s.front());
    s.remove_prefix(1);
    n |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return n;
  }
}

// The length-prefixed piece at the start of s, which it leaves.
std::string_view take_piece(std::string_view& s) {
  const std::size_t size = take_varint(s);
  const std::string_view piece = s.substr(0, size);
  s.remove_prefix(size);
  return piece;
}

// Offsets are 32 bits wide: a table may hold 4 GiB, three hundred times the largest form.
std::uint32_t offset_of(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("url::Values: more than 4 GiB of names and values");
  }
  return static_cast<std::uint32_t>(n);
}

// The first eight bytes of name as a number whose order is theirs, so that most comparisons
// of names in a sort take no call (names equal in those bytes are compared whole).
std::uint64_t order_key(std::string_view name) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    key = key << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0);
  }
  return key;
}

// Whether a comes before b, their order keys given. Names of up to eight bytes are their
// keys and their sizes (a shorter one is the other less its trailing zero bytes).
bool name_less(std::uint64_t a_key, std::string_view a, std::uint64_t b_key, std::string_view b) {
  if (a_key != b_key) return a_key < b_key;
  if (a.size() <= 8 && b.size() <= 8) return a.size() < b.size();
  return a < b;
}

// Writes a table record by record, in name order.
class TableWriter {
 public:
  // Room for the bytes and records expected.
  TableWriter(std::size_t bytes, std::size_t records) {
    table_.bytes.reserve(bytes);
    table_.marks.reserve(records / Table::kMarkEvery + 1);
  }

  // Begins the record of name, whose values, values_size encoded bytes, follow with value()
  // and encoded().
  void begin(std::string_view name, std::size_t values_size) {
    if (table_.count++ % Table::kMarkEvery == 0) {
      table_.marks.push_back(offset_of(table_.bytes.size()));
    }
    put_varint(table_.bytes, name.size());
    table_.bytes += name;
    put_varint(table_.bytes, values_size);
  }
  void value(std::string_view v) {
    put_varint(table_.bytes, v.size());
    table_.bytes += v;
  }
  void encoded(std::string_view values) { table_.bytes += values; }

  std::shared_ptr<const Table> finish() {
    if (table_.count == 0) return nullptr;
    offset_of(table_.bytes.size());
    return std::make_shared<const Table>(std::move(table_));
  }

 private:
  Table table_;
};

// The table of one run: records in name order, each name once.
std::shared_ptr<const Table> index(std::string run, std::size_t records) {
  Table table;
  table.marks.reserve(records / Table::kMarkEvery + 1);
  std::string_view rest(run);
  while (!rest.empty()) {
    if (table.count++ % Table::kMarkEvery == 0) {
      table.marks.push_back(offset_of(run.size() - rest.size()));
    }
    take_piece(rest);
    take_piece(rest);
  }
  if (table.count == 0) return nullptr;
  table.bytes = std::move(run);
  return std::make_shared<const Table>(std::move(table));
}

// One table of runs (each records in name order, each name once): a name's values are
// those of the first run, then the second's, ...
std::shared_ptr<const Table> merge(std::span<const std::string_view> runs, std::size_t records) {
  struct Cursor {
    std::string_view rest, name, values;
    std::uint64_t key = 0;
    std::size_t run;
    bool load() {
      if (rest.empty()) return false;
      name = take_piece(rest);
      values = take_piece(rest);
      key = order_key(name);
      return true;
    }
  };
  // A heap with the least name on top, the earliest run first among equal names.
  auto later = [](const Cursor& a, const Cursor& b) {
    if (name_less(b.key, b.name, a.key, a.name)) return true;
    if (name_less(a.key, a.name, b.key, b.name)) return false;
    return a.run > b.run;
  };
  std::vector<Cursor> heap;
  std::size_t bytes = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    bytes += runs[r].size();
    Cursor cursor{runs[r], {}, {}, 0, r};
    if (cursor.load()) heap.push_back(cursor);
  }
  std::make_heap(heap.begin(), heap.end(), later);
  TableWriter out(bytes, records);
  std::vector<Cursor> same;  // the cursors at the least name, in run order
  while (!heap.empty()) {
    same.clear();
    do {
      std::pop_heap(heap.begin(), heap.end(), later);
      same.push_back(heap.back());
      heap.pop_back();
    } while (!heap.empty() && heap.front().name == same.front().name);
    std::size_t values_size = 0;
    for (const Cursor& c : same) values_size += c.values.size();
    out.begin(same.front().name, values_size);
    for (const Cursor& c : same) out.encoded(c.values);
    for (Cursor& c : same) {
      if (c.load()) {
        heap.push_back(c);
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
  }
  return out.finish();
}

// Builds a table from pairs in the order they come. They gather in a batch of bounded size,
// records in the table's form, a pair whose name is the previous pair's adding its value to
// that record; a full batch is sorted by name, the records of each name joined, and kept as
// a run; the runs are merged at the end. So the memory beyond the table's own is a batch and
// the runs, a name repeated costs a value's bytes, and sorting costs O(n log n).
class TableBuilder {
 public:
  void add(std::string_view name, std::string_view value) {
    if (records_.empty() || name.size() != name_size_ ||
        name != std::string_view(log_.data() + name_at_, name_size_)) {
      if (log_.size() >= kBatchBytes || records_.size() >= kBatchRecords) flush();
      records_.push_back(offset_of(log_.size()));
      put_varint(log_, name.size());
      name_at_ = log_.size();
      name_size_ = name.size();
      log_ += name;
      values_size_at_ = log_.size();
      log_.append(kFixedVarint, '\0');
      values_size_ = 0;
    }
    put_varint(log_, value.size());
    log_ += value;
    values_size_ += varint_size(value.size()) + value.size();
    put_fixed_varint(log_.data() + values_size_at_, offset_of(values_size_));
  }

  std::shared_ptr<const Table> finish() {
    flush();
    if (runs_.empty()) return nullptr;
    if (runs_.size() == 1) return index(std::move(runs_.front()), records_in_runs_);
    const std::vector<std::string_view> runs(runs_.begin(), runs_.end());
    return merge(runs, records_in_runs_);
  }

 private:
  static constexpr std::size_t kBatchBytes = 256 << 10;
  static constexpr std::size_t kBatchRecords = 1 << 14;
  // A record's values size in the batch is written in a varint of fixed width, padded with
  // continuation bits, so that it can be rewritten in place as values are added.
  static constexpr std::size_t kFixedVarint = 5;

  static void put_fixed_varint(char* at, std::uint32_t n) {
    for (std::size_t i = 0; i + 1 < kFixedVarint; ++i, n >>= 7) {
      at[i] = static_cast<char>((n & 0x7F) | 0x80);
    }
    at[kFixedVarint - 1] = static_cast<char>(n);
  }

  void flush() {
    if (records_.empty()) return;
    struct Record {
      std::string_view name, values;
    };
    std::vector<Record> records;
    records.reserve(records_.size());
    bool in_order = true;  // each name once, in order: the batch is a run as it stands
    for (const std::uint32_t offset : records_) {
      std::string_view rest(log_);
      rest.remove_prefix(offset);
      const std::string_view name = take_piece(rest);
      if (!records.empty() && !(records.back().name < name)) in_order = false;
      records.push_back({name, take_piece(rest)});
    }
    if (in_order) {
      records_in_runs_ += records.size();
      if (log_.capacity() - log_.size() > log_.size() / 4) log_.shrink_to_fit();
      runs_.push_back(std::move(log_));
      log_ = std::string();
      records_.clear();
      return;
    }

    // A stable sort by name: by the names' first eight bytes, then, where names alike in
    // those differ, by the whole names.
    std::vector<Keyed> order(records.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = {order_key(records[i].name), i};
    sort_by_key(order);
    auto name_of = [&records](const Keyed& k) { return records[k.index].name; };
    for (std::size_t i = 0; i < order.size();) {
      std::size_t end = i + 1;
      bool alike = true;
      for (; end < order.size() && order[end].key == order[i].key; ++end) {
        alike = alike && same_name(name_of(order[end]), name_of(order[i]));
      }
      if (!alike) {
        std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(i),
                         order.begin() + static_cast<std::ptrdiff_t>(end),
                         [&](const Keyed& a, const Keyed& b) { return name_of(a) < name_of(b); });
      }
      i = end;
    }

    std::string run;  // at most the batch less the padding of its sizes
    run.reserve(log_.size() - records.size() * (kFixedVarint - 1));
    for (std::size_t i = 0; i < order.size();) {
      const std::string_view name = name_of(order[i]);
      std::size_t end = i;
      std::size_t values_size = 0;
      for (; end < order.size() && order[end].key == order[i].key &&
             same_name(name_of(order[end]), name);
           ++end) {
        values_size += records[order[end].index].values.size();
      }
      put_varint(run, name.size());
      run += name;
      put_varint(run, values_size);
      for (; i < end; ++i) run += records[order[i].index].values;
      ++records_in_runs_;
    }
    if (run.capacity() - run.size() > run.size() / 4) run.shrink_to_fit();
    runs_.push_back(std::move(run));
    log_.clear();
    records_.clear();
  }

  struct Keyed {
    std::uint64_t key;
    std::uint32_t index;
  };

  // Names of equal order keys: equal when of the same size, if they are that short.
  static bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.size() <= 8 || a == b);
  }

  // A stable radix sort by key, byte by byte from the lowest; a byte that all keys share
  // takes no pass, so short names cost a pass or two.
  static void sort_by_key(std::vector<Keyed>& items) {
    std::uint64_t any = 0, all = ~std::uint64_t{0};
    for (const Keyed& k : items) {
      any |= k.key;
      all &= k.key;
    }
    std::vector<Keyed> sorted(items.size());
    for (int shift = 0; shift < 64; shift += 8) {
      if ((((any ^ all) >> shift) & 0xFF) == 0) continue;
      std::array<std::size_t, 256> at{};
      for (const Keyed& k : items) ++at[(k.key >> shift) & 0xFF];
      std::size_t sum = 0;
      for (std::size_t& n : at) sum += std::exchange(n, sum);
      for (const Keyed& k : items) sorted[at[(k.key >> shift) & 0xFF]++] = k;
      items.swap(sorted);
    }
  }

  std::string log_;                     // the batch
  std::vector<std::uint32_t> records_;  // offsets of the batch's records
  std::size_t name_at_ = 0;             // where the last record's name stands
  std::size_t name_size_ = 0;
  std::size_t values_size_at_ = 0;  // where its values size stands
  std::size_t values_size_ = 0;     // and what it is
  std::vector<std::string> runs_;
  std::size_t records_in_runs_ = 0;  // at least the table's (a name in two runs counts twice)
};

}  // namespace

Table::Record Table::at(std::size_t offset) const {
  std::string_view rest(bytes);
  rest.remove_prefix(offset);
  Record record;
  record.name = take_piece(rest);
  record.values = take_piece(rest);
  record.next = bytes.size() - rest.size();
  return record;
}

std::size_t Table::find(std::string_view wanted) const {
  // The last mark whose name is not after the wanted one, then at most a mark's records.
  const auto mark = std::upper_bound(
      marks.begin(), marks.end(), wanted,
      [this](std::string_view n, std::uint32_t offset) { return n < at(offset).name; });
  if (mark == marks.begin()) return end();
  std::size_t offset = *std::prev(mark);
  for (std::size_t k = 0; k < kMarkEvery && offset < end(); ++k) {
    const Record record = at(offset);
    if (record.name == wanted) return offset;
    if (wanted < record.name) break;
    offset = record.next;
  }
  return end();
}

}  // namespace detail

void Values::List::iterator::load() {
  if (rest_.empty()) {
    rest_ = next_;
    next_ = {};
  }
  if (rest_.empty()) {
    value_ = {};
    left_ = 0;
    return;
  }
  left_ = rest_.size() + next_.size();
  value_ = detail::take_piece(rest_);
}

std::size_t Values::List::size() const {
  std::size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

std::string_view Values::List::operator[](std::size_t i) const {
  auto it = begin();
  for (; i > 0; --i) ++it;
  return *it;
}

bool operator==(const Values::List& a, const Values::List& b) {
  // The encoding is canonical: equal values are equal bytes.
  std::string_view x = a.parts_[0], x_next = a.parts_[1];
  std::string_view y = b.parts_[0], y_next = b.parts_[1];
  if (x.size() + x_next.size() != y.size() + y_next.size()) return false;
  while (true) {
    if (x.empty()) std::swap(x, x_next);
    if (y.empty()) std::swap(y, y_next);
    if (x.empty() || y.empty()) return x.empty() && y.empty();
    const std::size_t n = std::min(x.size(), y.size());
    if (x.substr(0, n) != y.substr(0, n)) return false;
    x.remove_prefix(n);
    y.remove_prefix(n);
  }
}

void Values::iterator::heads(detail::Table::Record* a, detail::Table::Record* b, bool& in_first,
                             bool& in_then) const {
  in_first = first_ && i_ < first_->end();
  in_then = then_ && j_ < then_->end();
  if (in_first) *a = first_->at(i_);
  if (in_then) *b = then_->at(j_);
}

Values::iterator::value_type Values::iterator::operator*() const {
  detail::Table::Record a{}, b{};
  bool in_first = false, in_then = false;
  heads(&a, &b, in_first, in_then);
  if (in_first && (!in_then || a.name <= b.name)) {
    return {a.name, List(a.values, in_then && a.name == b.name ? b.values : "")};
  }
  return {b.name, List({}, b.values)};
}

Values::iterator& Values::iterator::operator++() {
  detail::Table::Record a{}, b{};
  bool in_first = false, in_then = false;
  heads(&a, &b, in_first, in_then);
  const bool first_next = in_first && (!in_then || a.name <= b.name);
  const bool then_next = in_then && (!in_first || b.name <= a.name);
  if (first_next) i_ = a.next;
  if (then_next) j_ = b.next;
  return *this;
}

std::string_view Values::get(std::string_view name) const { return all(name).front(); }

Values::List Values::all(std::string_view name) const {
  std::string_view parts[2];
  const detail::Table* tables[2] = {first_.get(), then_.get()};
  for (int t = 0; t < 2; ++t) {
    if (!tables[t]) continue;
    if (const std::size_t at = tables[t]->find(name); at < tables[t]->end()) {
      parts[t] = tables[t]->at(at).values;
    }
  }
  return List(parts[0], parts[1]);
}

bool Values::has(std::string_view name) const {
  return (first_ && first_->find(name) < first_->end()) ||
         (then_ && then_->find(name) < then_->end());
}

void Values::append(std::shared_ptr<const detail::Table> table) {
  if (!table) return;
  if (!first_) {
    first_ = std::move(table);
    size_ = first_->size();
  } else if (!then_) {
    // Names in both tables count once; look the smaller table's up in the larger.
    const bool smaller = table->size() < first_->size();
    const detail::Table& few = smaller ? *table : *first_;
    const detail::Table& many = smaller ? *first_ : *table;
    std::size_t common = 0;
    for (std::size_t at = 0; at < few.end();) {
      const detail::Table::Record record = few.at(at);
      if (many.find(record.name) < many.end()) ++common;
      at = record.next;
    }
    size_ = first_->size() + table->size() - common;
    then_ = std::move(table);
  } else {
    const std::string_view runs[] = {first_->bytes, then_->bytes, table->bytes};
    first_ = detail::merge(runs, first_->size() + then_->size() + table->size());
    then_.reset();
    size_ = first_->size();
  }
}

void Values::rewrite(std::string_view name, const std::string_view* value) {
  std::size_t bytes = (first_ ? first_->bytes.size() : 0) + (then_ ? then_->bytes.size() : 0);
  if (value) bytes += name.size() + value->size() + 3 * sizeof(std::size_t);
  detail::TableWriter out(bytes, size_ + 1);
  bool placed = value == nullptr;
  auto place = [&] {
    out.begin(name, detail::varint_size(value->size()) + value->size());
    out.value(*value);
    placed = true;
  };
  for (const auto& [n, list] : *this) {
    if (!placed && name <= n) place();
    if (n == name) continue;
    out.begin(n, list.parts_[0].size() + list.parts_[1].size());
    out.encoded(list.parts_[0]);
    out.encoded(list.parts_[1]);
  }
  if (!placed) place();
  first_ = out.finish();
  then_.reset();
  size_ = first_ ? first_->size() : 0;
}

void Values::add(std::string_view name, std::string_view value) {
  detail::TableBuilder pair;
  pair.add(name, value);
  append(pair.finish());
}

void Values::set(std::string_view name, std::string_view value) { rewrite(name, &value); }

void Values::erase(std::string_view name) {
  if (has(name)) rewrite(name, nullptr);
}

std::string Values::encode() const {
  std::string out;
  std::string name;
  for (const auto& [raw_name, values] : *this) {
    name.clear();
    append_escaped(name, raw_name, Encoding::query_component);
    for (const std::string_view value : values) {
      if (!out.empty()) out += '&';
      out += name;
      out += '=';
      append_escaped(out, value, Encoding::query_component);
    }
  }
  return out;
}

bool operator==(const Values& a, const Values& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    const auto [x_name, x_values] = *x;
    const auto [y_name, y_values] = *y;
    if (x_name != y_name || !(x_values == y_values)) return false;
  }
  return true;
}

namespace {

// The bytes that parse_query looks for in a pair.
constexpr auto kPairBytes = [] {
  std::array<bool, 256> bytes{};
  bytes['&'] = bytes[';'] = bytes['='] = true;
  return bytes;
}();

}  // namespace

struct QueryParsing::State {
  State(std::string_view query, Values& values) : query(query), values(values) {}
  std::string_view query;
  Values& values;
  platform::Error error;
  detail::TableBuilder table;
  std::string name_buffer, value_buffer;  // for the pairs that have escapes to decode
  // Where the pair being looked through stands, when a step ended within it.
  std::size_t end = 0;
  std::size_t eq = std::string_view::npos;
  bool semicolon = false;
};

QueryParsing::QueryParsing(std::string_view query, Values& values)
    : state_(std::make_unique<State>(query, values)) {}

QueryParsing::~QueryParsing() = default;

const platform::Error& QueryParsing::error() const { return state_->error; }

bool QueryParsing::step() {
  if (done_) return true;
  State& st = *state_;
  std::string_view& query = st.query;
  std::size_t budget = kQueryStepBytes;
  while (!query.empty() && budget > 0) {
    // One pass finds the pair's end, its first '=' and any ';' (pairs are often tiny, and a
    // search of its own for each would cost more than the pass), from where the last step
    // stopped: a pair of megabytes is looked through a step at a time.
    const std::size_t from = st.end;
    const std::size_t stop = std::min(query.size(), from + budget);
    std::size_t end = from;
    bool ended = false;
    for (;; ++end) {
      while (end < stop && !kPairBytes[static_cast<unsigned char>(query[end])]) ++end;
      if (end == stop) {
        ended = stop == query.size();
        break;
      }
      if (query[end] == '&') {
        ended = true;
        break;
      }
      if (query[end] == ';') st.semicolon = true;
      if (query[end] == '=' && st.eq == std::string_view::npos) st.eq = end;
    }
    budget -= std::min(budget, end - from + 1);
    st.end = end;
    if (!ended) return false;
    const std::size_t eq = std::exchange(st.eq, std::string_view::npos);
    const bool semicolon = std::exchange(st.semicolon, false);
    st.end = 0;
    const std::string_view pair = query.substr(0, end);
    query.remove_prefix(end < query.size() ? end + 1 : end);
    if (semicolon) {
      st.error = platform::Error(errc::semicolon_separator);
      continue;
    }
    if (pair.empty()) continue;
    auto name = query_unescape(pair.substr(0, eq), st.name_buffer);
    if (!name) {
      if (!st.error) st.error = name.error();
      continue;
    }
    auto value = query_unescape(
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), st.value_buffer);
    if (!value) {
      if (!st.error) st.error = value.error();
      continue;
    }
    st.table.add(*name, *value);
  }
  if (!query.empty()) return false;
  st.values.append(st.table.finish());
  done_ = true;
  return true;
}

platform::Error parse_query(std::string_view query, Values& values) {
  QueryParsing parsing(query, values);
  while (!parsing.step()) {
  }
  return parsing.error();
}

ParsedQuery parse_query(std::string_view query) {
  ParsedQuery parsed;
  parsed.error = parse_query(query, parsed.values);
  return parsed;
}

}  // namespace platform::url

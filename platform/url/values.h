// Query parameters: names mapped to lists of values, parsed from and encoded to the
// "a=1&b=2" form with Go net/url's rules (url.Values, url.ParseQuery).
//
// Queries and form bodies come from outside, and one may hold millions of tiny pairs, so
// the values are not a map of strings: they are packed into tables of bytes, one record per
// name in name order (the name, then its values, each behind its length: a short value
// costs one byte more than itself) and the offset of every 16th name for lookups. A table
// never changes once built: copies share it, and values added to parsed ones (a query's to
// a body's, as a form has them) go into a second table read after the first, so neither
// is copied. Parsing builds its table in bounded batches, sorted and then merged, in
// O(n log n) and memory near the text's own. add, set and erase rebuild the tables, in
// time linear in their size: to put many pairs in, parse them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace platform::url {

namespace detail {

// One table: for each name in byte order, a record "varint(name size) name varint(values
// size) values", each value being "varint(size) bytes", and the offsets of every 16th
// record, where a lookup's binary search lands before a short walk. A name's record holds
// at least one value. Records are reached by their offsets; end() is past the last.
struct Table {
  static constexpr std::size_t kMarkEvery = 16;

  std::string bytes;
  std::vector<std::uint32_t> marks;  // offsets of records 0, 16, 32, ...
  std::size_t count = 0;             // records

  struct Record {
    std::string_view name, values;  // values encoded
    std::size_t next;               // the next record's offset
  };

  std::size_t size() const { return count; }
  std::size_t end() const { return bytes.size(); }
  Record at(std::size_t offset) const;
  // The offset of name's record, or end() when there is none.
  std::size_t find(std::string_view name) const;
};

}  // namespace detail

// Names kept sorted, as Values::Encode sorts them; each name's values in the order added.
class Values {
 public:
  // The values of one name, in order, as views into the Values (valid while it is not
  // changed or destroyed).
  class List {
   public:
    class iterator {
     public:
      using value_type = std::string_view;
      using reference = std::string_view;
      using pointer = void;
      using difference_type = std::ptrdiff_t;
      using iterator_category = std::input_iterator_tag;
      using iterator_concept = std::forward_iterator_tag;

      iterator() = default;
      std::string_view operator*() const { return value_; }
      iterator& operator++() {
        load();
        return *this;
      }
      iterator operator++(int) {
        iterator before = *this;
        load();
        return before;
      }
      friend bool operator==(const iterator& a, const iterator& b) { return a.left_ == b.left_; }

     private:
      friend class List;
      iterator(std::string_view first, std::string_view then) : rest_(first), next_(then) {
        load();
      }
      void load();

      std::string_view rest_;   // encoded values after the current one, in this part
      std::string_view next_;   // the second part, not begun
      std::string_view value_;  // the current value
      std::size_t left_ = 0;    // encoded bytes from the current value on (0: the end)
    };

    List() = default;
    iterator begin() const { return iterator(parts_[0], parts_[1]); }
    iterator end() const { return iterator(); }
    bool empty() const { return parts_[0].empty() && parts_[1].empty(); }
    std::size_t size() const;
    // The first value ("" when there is none).
    std::string_view front() const { return empty() ? std::string_view() : *begin(); }
    // The value at index i < size(), found by walking from the first.
    std::string_view operator[](std::size_t i) const;

    friend bool operator==(const List& a, const List& b);

   private:
    friend class Values;
    List(std::string_view first, std::string_view then) : parts_{first, then} {}

    std::array<std::string_view, 2> parts_;  // encoded values: the first table's, the second's
  };

  // Each name with its values, in name order: (std::string_view, List) pairs.
  class iterator {
   public:
    using value_type = std::pair<std::string_view, List>;
    using reference = value_type;
    using pointer = void;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::forward_iterator_tag;

    iterator() = default;
    value_type operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) {
      return a.i_ == b.i_ && a.j_ == b.j_;
    }

   private:
    friend class Values;
    iterator(const detail::Table* first, const detail::Table* then, std::size_t i, std::size_t j)
        : first_(first), then_(then), i_(i), j_(j) {}
    // The records next in each table; in_first and in_then say which there are.
    void heads(detail::Table::Record* a, detail::Table::Record* b, bool& in_first,
               bool& in_then) const;

    const detail::Table* first_ = nullptr;
    const detail::Table* then_ = nullptr;
    std::size_t i_ = 0, j_ = 0;  // offsets of the next record in each table
  };
  using const_iterator = iterator;

  Values() = default;
  Values(const Values&) = default;  // shares the tables
  Values& operator=(const Values&) = default;
  // A Values moved from holds no values.
  Values(Values&& other) noexcept
      : first_(std::move(other.first_)),
        then_(std::move(other.then_)),
        size_(std::exchange(other.size_, 0)) {}
  Values& operator=(Values&& other) noexcept {
    first_ = std::move(other.first_);
    then_ = std::move(other.then_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  // The first value of name, or "" when there is none.
  std::string_view get(std::string_view name) const;
  // Every value of name, in order (empty when there is none).
  List all(std::string_view name) const;
  bool has(std::string_view name) const;

  void add(std::string_view name, std::string_view value);
  // Replaces every value of name with value.
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name);

  // "n1=v1&n1=v2&n2=v3": names sorted, values in order, both query-escaped.
  std::string encode() const;

  bool empty() const { return size_ == 0; }
  // The number of names.
  std::size_t size() const { return size_; }
  iterator begin() const { return iterator(first_.get(), then_.get(), 0, 0); }
  iterator end() const {
    return iterator(first_.get(), then_.get(), first_ ? first_->end() : 0,
                    then_ ? then_->end() : 0);
  }

  friend bool operator==(const Values& a, const Values& b);

 private:
  friend class QueryParsing;

  // Puts the values of table after those held (a null table holds none).
  void append(std::shared_ptr<const detail::Table> table);
  // Rebuilds the values as one table without name, with value as its one value if given.
  void rewrite(std::string_view name, const std::string_view* value);

  std::shared_ptr<const detail::Table> first_;  // null when there are no values
  std::shared_ptr<const detail::Table> then_;   // values after first_'s; null when none
  std::size_t size_ = 0;
};

struct ParsedQuery {
  Values values;
  platform::Error error;  // empty when every pair parsed
};

// Go's url.ParseQuery: pairs are separated by '&' only. A pair holding ';' is skipped with
// "invalid semicolon separator in query"; a pair with a bad escape is skipped with its escape
// error; parsing goes on. As in Go, a semicolon error replaces any earlier error, and
// otherwise the first error is kept.
ParsedQuery parse_query(std::string_view query);

// The same, adding to values (for merging several sources, as form parsing does).
platform::Error parse_query(std::string_view query, Values& values);

// parse_query(query, values) in steps, for a caller that lets other work run between two
// (platform::in_turns): each step reads about kQueryStepBytes of the query, so that a body
// of megabytes does not hold its thread. The query and values must outlive it; the values
// are added once step() says the work is over, error() then tells how it went.
inline constexpr std::size_t kQueryStepBytes = 64 * 1024;
class QueryParsing {
 public:
  QueryParsing(std::string_view query, Values& values);
  ~QueryParsing();
  QueryParsing(const QueryParsing&) = delete;
  QueryParsing& operator=(const QueryParsing&) = delete;

  bool step();
  const platform::Error& error() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool done_ = false;
};

}  // namespace platform::url

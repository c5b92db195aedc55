// Reads the first record of a comma-separated text (RFC 4180, strict quoting), with the
// behaviour and positioned error texts of Go's encoding/csv Reader:
//
//   auto fields = csv::read_record(" a, \"b,c\"", {.trim_leading_space = true});
//   // {"a", "b,c"}
//
// Empty lines before the record are skipped; a quoted field may span lines and holds ""
// as one quote; "\r\n" reads as "\n"; whatever follows the record's line is not looked at.
// Errors: "parse error on line L, column C: bare \" in non-quoted-field" (or the text for
// errc::quote), prefixed "record on line S; " when the record began on an earlier line;
// "EOF" when the text holds no record. Lines and byte columns count from 1.
//
// for_each_field reads the same record without building it: each field is handed over as
// a view, into the text itself unless the field had to be unquoted, so that a record of
// millions of fields costs no memory per field.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/csv/errc.h"
#include "platform/error/error.h"

namespace platform::csv {

struct Options {
  char comma = ',';                 // an ASCII byte other than '"', '\r' and '\n'
  bool trim_leading_space = false;  // skip Unicode white space at the start of each field
};

Result<std::vector<std::string>> read_record(std::string_view text, const Options& options = {});

// The fields of the record one at a time, for a reader that stops between two (the address
// lists of a request are read in turns of its thread): next() gives each field in order, as
// for_each_field hands them over, and false after the last one or at an error (error()).
// The view is valid until the next call; the text must outlive the reader.
class FieldReader {
 public:
  FieldReader(std::string_view text, const Options& options = {});
  ~FieldReader();
  FieldReader(const FieldReader&) = delete;
  FieldReader& operator=(const FieldReader&) = delete;

  bool next(std::string_view& field);
  // Passes over the empty fields that a run of separators holds at the reader's place (each
  // separator ends one), as next() would hand them over; returns how many.
  std::size_t skip_empty();
  const Error& error() const { return error_; }
  // About how much of the text has been read: a measure of the work done.
  std::size_t read_bytes() const { return read_; }

 private:
  struct State;
  bool read_field(std::string_view& field);
  bool fail(Error error);

  Options options_;
  std::size_t read_ = 0;
  std::unique_ptr<State> state_;
  bool started_ = false;
  bool last_ = false;  // the field handed over last ended the record
  bool done_ = false;
  Error error_;
};

namespace detail {
using FieldSink = void (*)(void* context, std::string_view field);
Error for_each_field(std::string_view text, const Options& options, FieldSink sink, void* context);
}  // namespace detail

// Calls on_field(std::string_view) for each field of the record, in order; the view is valid
// during the call only. Returns read_record's error, if any: the fields handed over before
// it belong to a record that did not read, and are to be dropped.
template <class OnField>
Error for_each_field(std::string_view text, const Options& options, OnField&& on_field) {
  using F = std::remove_reference_t<OnField>;
  return detail::for_each_field(
      text, options,
      [](void* context, std::string_view field) { (*static_cast<F*>(context))(field); },
      const_cast<void*>(static_cast<const void*>(&on_field)));
}

}  // namespace platform::csv

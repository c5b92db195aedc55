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
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/csv/errc.h"
#include "platform/error/error.h"

namespace platform::csv {

struct Options {
  char comma = ',';                 // an ASCII byte other than '"', '\r' and '\n'
  bool trim_leading_space = false;  // skip Unicode white space at the start of each field
};

Result<std::vector<std::string>> read_record(std::string_view text, const Options& options = {});

}  // namespace platform::csv

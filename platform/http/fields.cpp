/*
 * Scans header fields in order, by known-name code or by text, and writes them out as header
 * lines. The text lookups go through named(), and has_token() splits each matching value with
 * any_element().
 */
#include "platform/http/fields.h"

#include <boost/beast/core/string.hpp>

namespace platform::http {

Fields::const_iterator find_first(const Fields& fields, boost::beast::http::field name) {
  auto it = fields.begin();
  while (it != fields.end() && it->name() != name) ++it;
  // This is end() when no field matches, so check before dereferencing.
  return it;
}

std::size_t count_of(const Fields& fields, boost::beast::http::field name) {
  std::size_t n = 0;
  for (const auto& f : fields) n += f.name() == name;
  return n;
}

void erase_all(Fields& fields, boost::beast::http::field name) {
  for (auto it = fields.begin(); it != fields.end();) {
    // erase() returns the field after the removed one; advancing the erased iterator instead would
    // be invalid.
    it = it->name() == name ? fields.erase(it) : std::next(it);
  }
}

namespace {

// A field named `name`, compared as the multimap does, the lengths first.
bool named(const Fields::value_type& f, std::string_view name) {
  const auto text = f.name_string();
  // Comparing lengths first spares the letter-by-letter comparison for most names that differ.
  return text.size() == name.size() && boost::beast::iequals(text, name);
}

}  // namespace

// Returns a view into the same characters, so it lives no longer than they do; a string of blanks
// gives an empty view.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string joined_values(const Fields& fields, std::string_view name) {
  std::string out;
  for (const auto& f : fields) {
    if (!named(f, name)) continue;
    if (!out.empty()) out += ", ";
    out += f.value();
  }
  return out;
}

bool has_token(const Fields& fields, std::string_view name, std::string_view token) {
  for (const auto& f : fields) {
    if (!named(f, name)) continue;
    // For the token "upgrade", the value "keep-alive, Upgrade" matches at its second element, and
    // the remaining fields are not scanned.
    if (any_element(f.value(),
                    [&](std::string_view e) { return boost::beast::iequals(e, token); })) {
      return true;
    }
  }
  return false;
}

// Writes no blank line after the last field; ending the head is left to the caller.
void append_fields(std::string& out, const Fields& fields) {
  for (const auto& field : fields) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
}

}  // namespace platform::http

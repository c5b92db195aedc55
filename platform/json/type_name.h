// How error texts name a C++ type: in Go's spelling ("string", "int64", "[]model.Website",
// "map[string]bool"), so that texts match those of services written with encoding/json. A
// record is named by its innermost namespace and its name ("zenfa::model::Website" becomes
// "model.Website"), which matches Go when the namespace mirrors the Go package.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json/any.h"
#include "platform/json/raw.h"

namespace platform::json::detail {

template <class T>
constexpr std::string_view pretty_name() {
  return __PRETTY_FUNCTION__;
}

template <class T>
std::string record_name() {
  // "... [with T = zenfa::model::Website; std::string_view = ...]"
  std::string_view p = pretty_name<T>();
  std::size_t from = p.find("T = ") + 4;
  std::size_t to = p.find_first_of(";]", from);
  std::string_view full = p.substr(from, to - from);
  std::size_t last = full.rfind("::");
  if (last == std::string_view::npos) return std::string(full);
  std::size_t before = full.rfind("::", last - 1);
  std::size_t start = before == std::string_view::npos || last == 0 ? 0 : before + 2;
  std::string name(full.substr(start, last - start));
  name += '.';
  name.append(full.substr(last + 2));
  return name;
}

template <class T>
struct GoName {
  static std::string get() {
    if constexpr (std::is_same_v<T, std::string>) {
      return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
      return "bool";
    } else if constexpr (std::is_integral_v<T>) {
      return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
    } else if constexpr (std::is_floating_point_v<T>) {
      return "float" + std::to_string(sizeof(T) * 8);
    } else if constexpr (std::is_same_v<T, Raw>) {
      return "json.RawMessage";
    } else if constexpr (std::is_same_v<T, Any>) {
      return "interface {}";
    } else {
      return record_name<T>();
    }
  }
};
// Go reports the pointed-to type for pointers, which is what an optional stands for.
template <class T>
struct GoName<std::optional<T>> {
  static std::string get() { return GoName<T>::get(); }
};
template <class T>
struct GoName<std::vector<T>> {
  static std::string get() { return "[]" + GoName<T>::get(); }
};
template <class T>
struct GoName<std::map<std::string, T>> {
  static std::string get() { return "map[string]" + GoName<T>::get(); }
};

template <class T>
std::string go_name() {
  return GoName<T>::get();
}

}  // namespace platform::json::detail

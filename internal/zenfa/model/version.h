// The version report: this gateway's version ("frontend") next to the upstream's ("backend").
#pragma once

#include <string>

#include "platform/json/json.h"

namespace zenfa::model {

struct Version {
  std::string Quillstead;
  std::string LoadBalancer;

  friend bool operator==(const Version&, const Version&) = default;
};

// The decode hook of Version: "frontend" is always this gateway's AppVersion, when set.
void report_own_version(Version& v);

}  // namespace zenfa::model

namespace zenfa::model::detail {
template <class V>
inline constexpr auto version_fields = platform::json::field_list(
    platform::json::field("frontend", &V::Quillstead, platform::json::omit_empty),
    platform::json::field("backend", &V::LoadBalancer, platform::json::omit_empty));
}  // namespace zenfa::model::detail

template <>
inline constexpr auto platform::json::fields<zenfa::model::Version> =
    zenfa::model::detail::version_fields<zenfa::model::Version>;

template <>
inline constexpr auto platform::json::decode_hook<zenfa::model::Version> =
    platform::json::after_decode<zenfa::model::Version>(zenfa::model::report_own_version,
                                                        platform::json::fresh);

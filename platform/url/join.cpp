/*
 * Concatenates two paths, adding or dropping a slash at the seam, and for URLs does the same to
 * the decoded and escaped forms in step.
 */
#include "platform/url/join.h"

namespace platform::url {
namespace {

bool starts_with_slash(std::string_view s) { return !s.empty() && s.front() == '/'; }
bool ends_with_slash(std::string_view s) { return !s.empty() && s.back() == '/'; }

std::string join(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size() + 1);
  out += a;
  out += b;
  return out;
}

}  // namespace

std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  bool aslash = ends_with_slash(a);
  bool bslash = starts_with_slash(b);
  // "/a/" and "/b" give "/a/b", as do "/a" and "b" below. Two empty texts give "/".
  if (aslash && bslash) return join(a, b.substr(1));
  if (!aslash && !bslash) return join(std::string(a) + "/", b);
  return join(a, b);
}

std::pair<std::string, std::string> joinURLPath(const URL& base, const URL& request) {
  if (base.raw_path.empty() && request.raw_path.empty()) {
    return {singleJoiningSlash(base.path, request.path), std::string()};
  }
  // Whether a slash is added is decided on the escaped forms, which may differ from the
  // decoded ones (an escaped "%2F" is not a separator).
  std::string apath = base.escaped_path();
  std::string bpath = request.escaped_path();
  bool aslash = ends_with_slash(apath);
  bool bslash = starts_with_slash(bpath);
  if (aslash && bslash) {
    // An escaped path that starts with '/' decodes to one that does too, so one byte comes off
    // each form.
    std::string_view decoded_tail = request.path;
    if (!decoded_tail.empty()) decoded_tail.remove_prefix(1);
    return {join(base.path, decoded_tail), join(apath, std::string_view(bpath).substr(1))};
  }
  if (!aslash && !bslash) {
    return {join(base.path + "/", request.path), join(apath + "/", bpath)};
  }
  // Base "/a%2F" and request "/b" end here: the escaped base has no final slash, so the path
  // becomes "/a//b" and the raw path "/a%2F/b".
  return {join(base.path, request.path), join(apath, bpath)};
}

}  // namespace platform::url

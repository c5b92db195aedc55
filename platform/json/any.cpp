/*
 * Decodes JSON of unknown shape into a flat list of nodes and writes it back out. Nodes are
 * appended in document order to one vector, a container before its contents and a key before its
 * value, while string bytes go to one shared buffer. The decoder drives the callbacks in
 * AnyAccess, and end() fills in a container's count and end once its contents are in. Any::encode
 * relies on those two values to step over nested containers, and uses an explicit stack instead of
 * recursion, so deep nesting does not use up the call stack.
 */
#include "platform/json/any.h"

#include <cstdint>
#include <limits>

#include "platform/json/bind.h"
#include "platform/json/member_order.h"
#include "platform/json/writer.h"

namespace platform::json {

namespace {

// Integers of up to 15 digits are exact doubles: read them without the general parser.
bool small_integer(std::string_view text, double& out) {
  // Doubles as the sign flag below. A lone "-" leaves no digits and is refused.
  std::size_t i = text.size() && text[0] == '-' ? 1 : 0;
  if (text.size() - i == 0 || text.size() - i > 15) return false;
  std::int64_t v = 0;
  for (std::size_t k = i; k < text.size(); ++k) {
    const char c = text[k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Negated after the conversion, so "-0" becomes -0.0; an integer zero would lose the sign.
  out = i ? -static_cast<double>(v) : static_cast<double>(v);
  return true;
}

}  // namespace

// Nested slots carry the same target as the top one, so values at each depth append to one Any.
struct AnyAccess {
  using Node = Any::Node;
  static std::vector<Node>& nodes(void* target) { return static_cast<Any*>(target)->nodes_; }
  static std::string& texts(void* target) { return static_cast<Any*>(target)->texts_; }

  static bool push_text(detail::Decoder& d, void* target, std::string_view s) {
    if (s.size() > std::numeric_limits<std::uint32_t>::max()) {
      d.fail("json: string too long");
      return false;
    }
    std::string& texts = AnyAccess::texts(target);
    // The node refers to its text by offset and length, which stay valid when the buffer
    // reallocates.
    Node n{Any::Kind::string, false, static_cast<std::uint32_t>(s.size()), {}};
    n.offset = texts.size();
    texts.append(s);
    nodes(target).push_back(n);
    return true;
  }

  static void push_scalar(detail::Decoder& d, void* target, const detail::Scalar& s) {
    Node n{Any::Kind::null, false, 0, {}};
    switch (s.kind) {
      case detail::Scalar::null:
        break;
      case detail::Scalar::boolean:
        n.kind = Any::Kind::boolean;
        n.boolean = s.truth;
        break;
      case detail::Scalar::number:
        // Go reads every number of an interface{} as float64.
        n.kind = Any::Kind::number;
        // Fractions and exponents, such as "1.5" or "1e3", fail small_integer at the first
        // non-digit and go to parse_float. A number that neither reads is reported and still
        // stored, as 0, so the container's count matches its nodes.
        if (!small_integer(s.text, n.number) && !detail::parse_float(s.text, n.number)) {
          d.mismatch(std::string("number ").append(s.text), detail::Bind<double>::ops);
          n.number = 0;
        }
        break;
      case detail::Scalar::string:
        // push_text adds the node itself; going on to the push below would add a second one.
        push_text(d, target, s.text);
        return;
    }
    nodes(target).push_back(n);
  }

  static void clear(void* target) {
    nodes(target).clear();
    texts(target).clear();
  }

  // A value read into an any-value replaces what it held; null leaves it null.
  static void top_scalar(detail::Decoder& d, void* target, const detail::Scalar& s) {
    clear(target);
    // For null the node list stays empty, which encode writes as "null".
    if (s.kind != detail::Scalar::null) push_scalar(d, target, s);
  }
  template <bool Top, Any::Kind K>
  static bool begin(detail::Decoder&, detail::Frame& f) {
    if (Top) clear(f.slot.target);
    // Kept as an index, since a pointer to the node would dangle once the contents make the vector
    // grow.
    f.aux = nodes(f.slot.target).size();
    nodes(f.slot.target).push_back(Node{K, false, 0, {}});
    f.slot.set_ops(&inner);
    return true;
  }
  static detail::Slot key(detail::Decoder& d, detail::Frame& f, std::string_view k) {
    ++f.index;
    push_text(d, f.slot.target, k);
    return {f.slot.target, &inner};
  }
  static detail::Slot element(detail::Decoder&, detail::Frame& f) {
    ++f.index;
    return {f.slot.target, &inner};
  }
  static void end(detail::Decoder& d, detail::Frame& f) {
    auto& all = nodes(f.slot.target);
    if (f.index > std::numeric_limits<std::uint32_t>::max()) d.fail("json: container too large");
    // key and element each raised index once per member, so an object counts pairs, not nodes.
    // {"a":[1,2]} gives object, "a", array, 1, 2 at nodes 0 to 4: the array gets count 2 and end
    // 5, the object count 1 and end 5.
    all[f.aux].count = static_cast<std::uint32_t>(f.index);
    all[f.aux].end = all.size();
  }

  // For values inside a container: these append, where the callbacks in top would first clear what
  // the enclosing container has stored.
  static constexpr detail::Ops inner = {detail::name_of<Any>,
                                        push_scalar,
                                        begin<false, Any::Kind::object>,
                                        begin<false, Any::Kind::array>,
                                        key,
                                        element,
                                        end};
  static constexpr detail::Ops top = {detail::name_of<Any>,
                                      top_scalar,
                                      begin<true, Any::Kind::object>,
                                      begin<true, Any::Kind::array>,
                                      key,
                                      element,
                                      end};
};

const detail::Ops detail::Bind<Any>::ops = AnyAccess::top;

namespace {

// One open container while writing: an array walks its nodes in order; an object walks
// its members in key order, held in a shared buffer as the node indices of their keys.
struct Level {
  bool object;
  std::size_t next;   // arrays: the next element's node
  std::size_t left;   // arrays: elements still to write
  std::size_t first;  // objects: range of this object's keys in the order buffer
  // Objects: the next key's place in the order buffer. Arrays: elements begun so far, needed just
  // for the comma.
  std::size_t pos;
  std::size_t last;
};

}  // namespace

void Any::encode(std::string& out) const {
  if (nodes_.empty()) {
    out.append("null");
    return;
  }
  // The node following the whole value at i; an empty container's end is i + 1.
  auto after = [&](std::size_t i) {
    const Node& n = nodes_[i];
    return n.kind == Kind::array || n.kind == Kind::object ? static_cast<std::size_t>(n.end)
                                                           : i + 1;
  };
  std::vector<Level> stack;
  std::vector<std::size_t> order;

  auto value = [&](std::size_t i) {
    const Node& n = nodes_[i];
    switch (n.kind) {
      case Kind::null:
        out.append("null");
        return;
      case Kind::boolean:
        out.append(n.boolean ? "true" : "false");
        return;
      case Kind::number:
        encode_number(out, n.number);
        return;
      case Kind::string:
        encode_string(out, text(n));
        return;
      case Kind::array:
        out.push_back('[');
        stack.push_back({false, i + 1, n.count, 0, 0, 0});
        return;
      case Kind::object:
        break;
    }
    out.push_back('{');
    const std::size_t first = order.size();
    // k is a key and k + 1 its value, so after(k + 1) is the next key. For {"b":[1],"a":2} the
    // keys are nodes 1 and 4, and sorting makes the order 4, 1.
    for (std::size_t k = i + 1, c = 0; c < n.count; ++c, k = after(k + 1)) order.push_back(k);
    const auto less = [&](std::size_t a, std::size_t b) {
      return text(nodes_[a]) < text(nodes_[b]);
    };
    const auto members = order.begin() + static_cast<std::ptrdiff_t>(first);
    if (!detail::in_member_order(members, order.end(), less)) {
      const auto same = [&](std::size_t a, std::size_t b) {
        return text(nodes_[a]) == text(nodes_[b]);
      };
      // sort_members returns the end of the members to keep; the rest of the range is dropped.
      order.erase(detail::sort_members(members, order.end(), less, same), order.end());
    }
    // Positions, not iterators, because nested objects append to the same buffer and may
    // reallocate it.
    stack.push_back({true, 0, 0, first, first, order.size()});
  };

  // A scalar root opens no level, so the loop does not run.
  value(0);
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.object) {
      if (level.pos == level.last) {
        out.push_back('}');
        // Nested objects have already removed their own ranges, so this one is at the tail.
        order.resize(level.first);
        stack.pop_back();
        continue;
      }
      if (level.pos != level.first) out.push_back(',');
      const std::size_t key = order[level.pos++];
      encode_string(out, text(nodes_[key]));
      out.push_back(':');
      value(key + 1);  // may grow the stack: level is not used after this
    } else {
      if (level.left == 0) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (level.pos++ != 0) out.push_back(',');
      const std::size_t element = level.next;
      --level.left;
      // Advanced before value(), which may push a level and leave the reference dangling.
      level.next = after(element);
      value(element);
    }
  }
}

}  // namespace platform::json

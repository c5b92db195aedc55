/*
 * Turns reply bytes into a Reply tree with a state machine that can stop after any byte and
 * continue on the next call. feed() cuts the input into CRLF-ended header lines and length-counted
 * bulk data, and on_line() picks the reply kind from a line's first byte. Values are written
 * straight into slots of the tree under root_. Each finished value is counted off its enclosing
 * arrays, and once none is open, done_ stops feed() until take() or reset() clears it.
 */
#include "platform/redis/parser.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "platform/redis/errc.h"

namespace platform::redis {
namespace {

// Succeeds only if the whole text is one number that fits 64 bits: "12x", "+5" and an empty text
// all fail.
bool parse_int(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Buffers grow with the bytes that actually arrive, not with what a header announces.
constexpr std::size_t kReserveCap = 64 * 1024;

}  // namespace

std::size_t Parser::feed(std::string_view data, boost::system::error_code& ec) {
  std::size_t used = 0;
  const auto fail = [&] {
    ec = errc::protocol_error;
    return used;
  };
  while (!done_ && used < data.size()) {
    switch (state_) {
      case State::header: {
        std::string_view rest = data.substr(used);
        std::size_t nl = rest.find('\n');
        // +1: the CR that ends the line is counted with it.
        if (nl == std::string_view::npos) {
          if (line_.size() + rest.size() > limits_.max_line + 1) return fail();
          line_.append(rest);
          used = data.size();
          break;
        }
        if (line_.size() + nl > limits_.max_line + 1) return fail();
        std::string_view line = rest.substr(0, nl);
        if (!line_.empty()) {
          line_.append(line);
          // When the line came in pieces, this view points into line_, so line_ may be cleared
          // only after on_line() returns.
          line = line_;
        }
        used += nl + 1;
        if (line.empty() || line.back() != '\r') return fail();
        line.remove_suffix(1);
        if (!on_line(line, ec)) return used;
        line_.clear();
        break;
      }
      case State::bulk: {
        std::size_t n = std::min(bulk_left_, data.size() - used);
        bulk_->str.append(data.data() + used, n);
        used += n;
        bulk_left_ -= n;
        if (bulk_left_ == 0) state_ = State::bulk_end;
        break;
      }
      case State::bulk_end: {
        // crlf_seen_ outlives the call, so CR may end one feed and LF begin the next.
        if (data[used] != (crlf_seen_ == 0 ? '\r' : '\n')) return fail();
        ++used;
        if (++crlf_seen_ == 2) {
          crlf_seen_ = 0;
          state_ = State::header;
          finish_value();
        }
        break;
      }
    }
  }
  return used;
}

bool Parser::on_line(std::string_view line, boost::system::error_code& ec) {
  if (line.empty()) {
    ec = errc::protocol_error;
    return false;
  }
  std::string_view body = line.substr(1);
  std::int64_t n = 0;
  switch (line[0]) {
    case '+':
    case '-': {
      Reply* slot = next_slot();
      slot->type = line[0] == '+' ? Reply::Type::simple : Reply::Type::error;
      slot->str.assign(body);
      finish_value();
      return true;
    }
    case ':': {
      if (!parse_int(body, n)) break;
      Reply* slot = next_slot();
      slot->type = Reply::Type::integer;
      slot->integer = n;
      finish_value();
      return true;
    }
    case '$': {
      // The sign is tested before the unsigned cast, which would turn a negative length into a
      // huge one.
      if (!parse_int(body, n) || n < -1 || (n > 0 && std::uint64_t(n) > limits_.max_bulk)) break;
      Reply* slot = next_slot();
      if (n == -1) {
        slot->type = Reply::Type::nil;
        finish_value();
        return true;
      }
      slot->type = Reply::Type::bulk;
      slot->str.reserve(std::min<std::size_t>(n, kReserveCap));
      bulk_ = slot;
      bulk_left_ = static_cast<std::size_t>(n);
      state_ = n == 0 ? State::bulk_end : State::bulk;
      return true;
    }
    case '*': {
      if (!parse_int(body, n) || n < -1 || (n > 0 && std::uint64_t(n) > limits_.max_array)) break;
      // Only non-empty arrays take a stack place. With max_depth 16, a seventeenth nested one is
      // refused, while an empty or nil one there still passes.
      if (n > 0 && stack_.size() >= limits_.max_depth) break;
      Reply* slot = next_slot();
      if (n == -1) {
        slot->type = Reply::Type::nil;
        finish_value();
        return true;
      }
      slot->type = Reply::Type::array;
      if (n == 0) {
        finish_value();
        return true;
      }
      slot->elements.reserve(std::min<std::size_t>(n, kReserveCap / sizeof(Reply)));
      stack_.push_back({slot, static_cast<std::size_t>(n)});
      return true;
    }
    default:
      break;
  }
  ec = errc::protocol_error;
  return false;
}

// An array's elements are filled in place; a parent never grows while a child is open,
// so the pointers held in stack_ and bulk_ stay valid.
Reply* Parser::next_slot() {
  if (stack_.empty()) return &root_;
  return &stack_.back().array->elements.emplace_back();
}

// Closing a value can close its parents too. For *2 holding *1 with :5, then :6, the :5 pops the
// inner array and leaves the outer with 1 to come; the :6 pops the outer and sets done_.
void Parser::finish_value() {
  while (!stack_.empty()) {
    if (--stack_.back().left > 0) return;
    stack_.pop_back();
  }
  done_ = true;
}

Reply Parser::take() {
  Reply out = std::move(root_);
  reset();
  return out;
}

// Everything but limits_ returns to its starting value, including a half-read line or array.
void Parser::reset() {
  state_ = State::header;
  done_ = false;
  root_ = Reply{};
  stack_.clear();
  line_.clear();
  bulk_ = nullptr;
  bulk_left_ = 0;
  crlf_seen_ = 0;
}

}  // namespace platform::redis

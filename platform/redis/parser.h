// An incremental RESP2 reply parser: bytes in, whole replies out. Pure (no I/O), so a
// reply may arrive split anywhere, and bounded, so a hostile server cannot exhaust memory.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redis/reply.h"

namespace platform::redis {

struct ParserLimits {
  std::size_t max_bulk = std::size_t{512} << 20;  // Redis' own proto-max-bulk-len
  std::size_t max_line = std::size_t{64} << 10;   // simple strings, errors and headers
  std::size_t max_array = std::size_t{1} << 20;   // elements of one array
  std::size_t max_depth = 16;                     // arrays inside arrays
};

class Parser {
 public:
  explicit Parser(ParserLimits limits = {}) : limits_(limits) {}

  // Consumes bytes of `data` until one reply is complete or the data ends, and returns
  // how many it used. Bytes after a complete reply are left for the next one. On
  // malformed input sets `ec` to errc::protocol_error; the parser then needs reset().
  std::size_t feed(std::string_view data, boost::system::error_code& ec);

  bool done() const { return done_; }
  // The complete reply; call once per reply, after done(). Prepares for the next reply.
  Reply take();
  void reset();

 private:
  enum class State { header, bulk, bulk_end };
  struct Frame {
    Reply* array;
    std::size_t left;
  };

  Reply* next_slot();
  bool on_line(std::string_view line, boost::system::error_code& ec);
  void finish_value();

  ParserLimits limits_;
  State state_ = State::header;
  bool done_ = false;
  Reply root_;
  std::vector<Frame> stack_;
  std::string line_;           // a header line split across feeds
  Reply* bulk_ = nullptr;      // where bulk bytes go
  std::size_t bulk_left_ = 0;  // bulk bytes still to come (then CRLF)
  std::size_t crlf_seen_ = 0;
};

}  // namespace platform::redis

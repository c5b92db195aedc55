#include "platform/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <mutex>

#include "platform/log/json_string.h"

namespace platform::log {
namespace {

std::mutex write_mutex;
int out_fd = STDERR_FILENO;
std::atomic<Format> line_format = Format::text;
std::atomic<Clock> test_clock = nullptr;

// The current second as the text format names it: time(2), the clock's coarse reading.
std::time_t now_second() {
  if (const Clock clock = test_clock.load(std::memory_order_relaxed)) return clock().tv_sec;
  return std::time(nullptr);
}

// The current moment as the JSON format names it, to the microsecond.
timespec now_precise() {
  if (const Clock clock = test_clock.load(std::memory_order_relaxed)) return clock();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// "2006/01/02 15:04:05 " for the current second, cached per thread: formatting local
// time is the costly part of a line and changes once a second.
std::string_view time_prefix() {
  thread_local std::time_t cached_second = -1;
  thread_local char cached[32];
  const std::time_t now = now_second();
  if (now != cached_second) {
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &local);
    cached_second = now;
  }
  return cached;
}

// "2006-01-02T15:04:05" and "+07:00" for the current second, cached per thread as
// time_prefix() is; the microseconds between them change with every line.
struct JsonSecond {
  std::time_t second = -1;
  char date_time[24];
  char offset[8];
};

const JsonSecond& json_second(std::time_t now) {
  thread_local JsonSecond cached;
  if (now != cached.second) {
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(cached.date_time, sizeof cached.date_time, "%Y-%m-%dT%H:%M:%S", &local);
    // RFC 3339 has no seconds in an offset; "+00:00" rather than "Z" keeps one form.
    // Offsets lie within a day, so the hours have two digits.
    const long minutes = local.tm_gmtoff / 60;
    const long magnitude = std::labs(minutes) % (24 * 60);
    std::snprintf(cached.offset, sizeof cached.offset, "%c%02d:%02d", minutes < 0 ? '-' : '+',
                  static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
    cached.second = now;
  }
  return cached;
}

void append_json_time(std::string& line) {
  const timespec now = now_precise();
  const JsonSecond& second = json_second(now.tv_sec);
  line += second.date_time;
  char fraction[] = ".000000";
  long micros = now.tv_nsec / 1000;
  for (int i = 6; i > 0; --i, micros /= 10) fraction[i] = static_cast<char>('0' + micros % 10);
  line.append(fraction, 7);
  line += second.offset;
}

void append_number(std::string& line, std::int64_t number) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
  line.append(digits, end);
}

void append_json_line(std::string& line, std::string_view message, std::span<const Field> fields) {
  line += "{\"time\":\"";
  append_json_time(line);
  line += "\",\"msg\":\"";
  append_json_string(line, message);
  line.push_back('"');
  for (const Field& field : fields) {
    line += ",\"";
    append_json_string(line, field.name);
    line += "\":";
    if (const auto* text = std::get_if<std::string_view>(&field.value)) {
      line.push_back('"');
      append_json_string(line, *text);
      line.push_back('"');
    } else {
      append_number(line, std::get<std::int64_t>(field.value));
    }
  }
  line += "}\n";
}

// Bytes written as they are: all but the C0 controls, DEL, and the lead bytes of the UTF-8
// sequences that are escaped too, which are looked at one by one.
bool plain(unsigned char c) { return c >= 0x20 && c != 0x7f && c != 0xc2 && c != 0xe2; }

// The code point of the sequence at text[i] when it is one that the text format escapes, or
// 0: the C1 controls (U+0085 ends a line for some readers, U+009B starts terminal commands
// for others) and the line and paragraph separators U+2028 and U+2029.
char32_t escaped_sequence(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
  };
  if (at(i) == 0xc2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9f) return at(i + 1);
  if (at(i) == 0xe2 && at(i + 1) == 0x80 && (at(i + 2) == 0xa8 || at(i + 2) == 0xa9)) {
    return 0x2000 | (at(i + 2) - 0x80);
  }
  return 0;
}

// Whether any of the 8 bytes in `w` is not plain(): a word at a time, since nearly every
// line is plain from end to end and a byte-by-byte scan was the costliest part of a line.
bool word_has_special(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  // A byte below 0x20 (its top three bits clear), or equal to 0x7f, 0xc2 or 0xe2.
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return (below_space | has_zero(w ^ (ones * 0x7f)) | has_zero(w ^ (ones * 0xc2)) |
          has_zero(w ^ (ones * 0xe2))) != 0;
}

// The end of the run of plain() bytes that starts at text[i].
std::size_t plain_run_end(std::string_view text, std::size_t i) {
  while (i + 8 <= text.size()) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (word_has_special(w)) break;
    i += 8;
  }
  while (i < text.size() && plain(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of bytes written as they are goes in at once.
    const std::size_t run = plain_run_end(text, i);
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    const auto c = static_cast<unsigned char>(text[run]);
    i = run + 1;
    if (c >= 0x80) {
      // "\u0085", "\u2028": as Go quotes them.
      const char32_t code = escaped_sequence(text, run);
      if (code == 0) {
        out.push_back(static_cast<char>(c));
        continue;
      }
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(code >> shift) & 0xf]);
      i = run + (code < 0x800 ? 2 : 3);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
  }
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing log.
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The lines a batching thread has gathered.
struct Batch {
  std::function<void()> schedule;
  std::string lines;
  bool turn = false;  // a line went out since the last flush, which is scheduled
};
thread_local Batch batch;
constexpr std::size_t max_batch = 64 * 1024;

void write_lines(std::string_view lines) {
  std::lock_guard lock(write_mutex);
  write_all(out_fd, lines);
}

}  // namespace

std::string escape(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string out;
  out.reserve(message.size() + 1);
  append_escaped(out, message);
  return out;
}

void set_format(Format format) { line_format.store(format, std::memory_order_relaxed); }

Format format() { return line_format.load(std::memory_order_relaxed); }

void write(std::string_view message) { write_fields(message, {}); }

void write_fields(std::string_view message, std::span<const Field> fields) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // The first line of a turn goes out at once, as without batching: a thread that writes
  // one line now and then keeps the order its lines have with other threads' lines.
  const bool batching = batch.schedule && batch.turn;
  // Outside a turn nothing waits in the batch (flush() emptied it), so the line is built in
  // its storage too, which the thread keeps from line to line.
  std::string& line = batch.lines;
  if (format() == Format::json) {
    append_json_line(line, message, fields);
  } else {
    line += time_prefix();
    append_escaped(line, message);
    line.push_back('\n');
  }
  if (!batching) {
    write_lines(line);
    line.clear();
    // A long line leaves no large buffer behind.
    if (line.capacity() > max_batch) line.shrink_to_fit();
    if (batch.schedule) {
      batch.turn = true;
      batch.schedule();
    }
  } else if (line.size() >= max_batch) {
    write_lines(batch.lines);
    batch.lines.clear();
  }
}

void flush() {
  batch.turn = false;
  if (batch.lines.empty()) return;
  write_lines(batch.lines);
  batch.lines.clear();
  // A burst of long lines leaves no large buffer behind.
  if (batch.lines.capacity() > max_batch) batch.lines.shrink_to_fit();
}

void batch_lines_on_this_thread(std::function<void()> schedule) {
  flush();
  batch.schedule = std::move(schedule);
}

void set_clock_for_testing(Clock clock) { test_clock.store(clock, std::memory_order_relaxed); }

void set_fd_for_testing(int fd) {
  flush();
  std::lock_guard lock(write_mutex);
  out_fd = fd;
}

}  // namespace platform::log

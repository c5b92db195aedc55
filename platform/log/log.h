// The process log: whole lines on standard error, each prefixed with the local date
// and time ("2026/12/15 04:03:21 message"), or, in the JSON format, each one JSON object
// ({"time":"2026-12-15T04:03:21.123456+01:00","msg":"message",...}). One writer for the
// whole process; no line is ever split or mixed with another.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace platform::log {

enum class Format { text, json };

// The format of every line from now on; text until set. Set it before the process has
// threads that write.
void set_format(Format format);
Format format();

// A named value that a JSON line carries beside its message: text or a whole number.
struct Field {
  Field(std::string_view name, std::string_view text) : name(name), value(text) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Field(std::string_view name, T number)
      : name(name), value(static_cast<std::int64_t>(number)) {}

  std::string_view name;
  std::variant<std::string_view, std::int64_t> value;
};

// Writes one line. A line feed ending the message is the line's end; every other
// control character is escaped, so one call is always exactly one line and no message can
// forge another. In the text format: "\n", "\r", "\t", "\x1b", and the C1 controls and the
// line and paragraph separators (which some readers split lines at) as "\u0085", "\u2028",
// "\u2029". In the JSON format, as JSON escapes; C1 controls and the separators stay as they
// are, inside a JSON string that they cannot end.
void write(std::string_view message);

// Writes one line whose JSON form also carries `fields`, after "time" and "msg" and in
// their order; the text form is the message alone, as write() gives it.
void write_fields(std::string_view message, std::span<const Field> fields);

template <class... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  write(fmt::format(format, std::forward<Args>(args)...));
}

// Lines written on the calling thread after the first of a turn wait in a buffer of the
// thread's until flush() ends the turn (or until they fill 64 KiB), so that a thread serving
// many requests at once writes their lines with few system calls. The first line of a turn
// is written at once and calls `schedule`, which must arrange for flush() to run on this
// thread soon (after the work at hand, say). An empty `schedule` ends batching on this
// thread, after a flush.
void batch_lines_on_this_thread(std::function<void()> schedule);

// Writes the lines this thread has gathered; before exiting, among others.
void flush();

// The formatted line that write() would emit, without the time prefix (for tests).
std::string escape(std::string_view message);

// The clock that lines are stamped from (CLOCK_REALTIME), or, when `clock` is null, the
// system's again.
using Clock = timespec (*)();
void set_clock_for_testing(Clock clock);

// Where lines go; standard error unless a test points it elsewhere.
void set_fd_for_testing(int fd);

}  // namespace platform::log

// The process log: whole lines on standard error, each prefixed with the local date
// and time ("2026/12/15 04:03:21 message"). One writer for the whole process; no line is
// ever split or mixed with another.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace platform::log {

// Writes one line. A line feed ending the message is the line's end; every other
// control character is escaped ("\n", "\r", "\t", "\x1b"), so one call is always
// exactly one line and no message can forge another.
void write(std::string_view message);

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

// Where lines go; standard error unless a test points it elsewhere.
void set_fd_for_testing(int fd);

}  // namespace platform::log

// The process log: whole lines on standard error, each prefixed with the local date
// and time ("2026/12/15 04:03:21 message"). One writer for the whole process.
#pragma once

#include <fmt/format.h>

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

// The formatted line that write() would emit, without the time prefix (for tests).
std::string escape(std::string_view message);

// Where lines go; standard error unless a test points it elsewhere.
void set_fd_for_testing(int fd);

}  // namespace platform::log

// Runs a child process with a chosen environment and captures what it writes to
// standard output and standard error (into one file), for tests of executables.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class Process {
 public:
  // Starts `path` with `args`; the environment is the test's own with `env` laid over it
  // (a value of std::nullopt removes the variable).
  Process(const std::string& path, const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& env);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit status, or std::nullopt when it still runs after `timeout`.
  // A child ended by a signal reports 128 + the signal number.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Waits until the output holds `text`; false on time-out or exit without it.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  std::string output() const;
  void kill(int signal = 9);
  pid_t pid() const { return pid_; }
  bool running();

 private:
  pid_t pid_ = -1;
  std::string output_path_;
  std::optional<int> status_;
};

// The gateway executable under test (from ZENFA_BINARY, set by CTest).
std::string gateway_binary();

// In a child between fork and exec: closes every descriptor above standard error. The
// test's sockets are not close-on-exec; a child that kept a copy (a store restarted while
// clients talk to the gateway) would hold those connections open after the test closed
// them.
void close_inherited_descriptors();

}  // namespace testing_support

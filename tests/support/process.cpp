/*
 * Starts a program with its standard output and error going to a temporary file, then watches it
 * by polling. The file is read afresh whenever the output is wanted, so no reader thread or pipe
 * is needed. The exit status can be collected only once, so running() stores it, and the other
 * methods go through running() to learn whether the child is alive.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env) {
  char tmpl[] = "/tmp/zenfa-proc-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp");
  output_path_ = tmpl;

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Laid over the inherited environment: a value sets the variable, nullopt removes it.
  for (const auto& [k, v] : env) {
    if (v)
      merged[k] = *v;
    else
      merged.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into `env_strings`, which must not change from here until execve. All of
  // it is built before the fork, because the child may only make system calls.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{path};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // Comes after the dup2 calls, since it closes `fd` as well.
    close_inherited_descriptors();
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fd);
}

Process::~Process() {
  if (running()) {
    kill(SIGKILL);
    wait(std::chrono::seconds(5));
  }
  ::unlink(output_path_.c_str());
}

bool Process::running() {
  // Once collected, the pid may belong to another process, so it must not be asked about or
  // signalled again.
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // Exit code 3 is kept as 3; death by SIGKILL, signal 9, becomes 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    // The child may have written the text and exited between the two checks, so the output is
    // searched once more.
    if (!running()) return output().find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::output() const {
  std::ifstream in(output_path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Process::kill(int signal) {
  if (running()) ::kill(pid_, signal);
}

std::string gateway_binary() {
  const char* path = std::getenv("ZENFA_BINARY");
  if (!path || !*path)
    throw std::runtime_error("ZENFA_BINARY is not set (run the tests with ctest)");
  return path;
}

void close_inherited_descriptors() {
  // Only system calls: the child of a threaded process may call nothing else.
  if (::close_range(3, ~0u, 0) == 0) return;
  // The fallback where close_range fails, as on kernels without it; closing a number that is not
  // open does no harm.
  for (int fd = 3; fd < 65536; ++fd) ::close(fd);
}

}  // namespace testing_support

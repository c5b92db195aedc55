/*
 * Runs a redis-server child process and sends it commands through a small blocking client for the
 * Redis wire protocol. A command is encoded as an array of byte-counted strings, written to a
 * fresh connection, and its reply parsed recursively into a RedisReply; error replies come back as
 * values, while connection trouble throws. The constructor picks folder and port once, then
 * start() forks the server and polls the port until it accepts. Both outlast stop(), so a later
 * start() brings the server back at the same address.
 */
#include "tests/support/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/support/ports.h"
#include "tests/support/process.h"

namespace testing_support {
namespace {

// A failed connect is a state seen through ok(), not an exception, so that start() can poll with
// it; failed reads and writes throw. Reads have no time limit.
class Socket {
 public:
  explicit Socket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // write may take fewer bytes than offered, so the rest is offered again from `off`.
  void send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n <= 0) throw std::runtime_error("redis helper: write failed");
      off += static_cast<size_t>(n);
    }
  }
  std::string line() {
    std::string out;
    for (;;) {
      char c = get();
      if (c == '\r') {
        get();
        return out;
      }
      out.push_back(c);
    }
  }
  std::string exact(size_t n) {
    std::string out;
    while (out.size() < n) out.push_back(get());
    return out;
  }

 private:
  // Refills the buffer once its last byte is used up. What a read brings beyond the current reply
  // stays here for the next one on the same connection.
  char get() {
    if (pos_ == buf_.size()) {
      char tmp[4096];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n <= 0) throw std::runtime_error("redis helper: connection closed");
      buf_.assign(tmp, static_cast<size_t>(n));
      pos_ = 0;
    }
    return buf_[pos_++];
  }
  int fd_ = -1;
  std::string buf_;
  size_t pos_ = 0;
};

// {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Lengths count bytes, so an argument may
// itself hold CR LF.
std::string encode(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

RedisReply read_reply(Socket& s) {
  std::string head = s.line();
  RedisReply r;
  char kind = head.empty() ? '?' : head[0];
  std::string rest = head.substr(1);
  switch (kind) {
    case '+':
      r.type = RedisReply::Type::Simple;
      r.str = rest;
      break;
    case '-':
      r.type = RedisReply::Type::Error;
      r.str = rest;
      break;
    case ':':
      r.type = RedisReply::Type::Integer;
      r.integer = std::stoll(rest);
      break;
    case '$': {
      long long n = std::stoll(rest);
      // "$-1" leaves the type at its initial Nil, while "$0" goes on to give a Bulk with empty
      // text.
      if (n < 0) break;
      r.type = RedisReply::Type::Bulk;
      r.str = s.exact(static_cast<size_t>(n));
      // Drops the CR LF after the payload; left in place, it would be taken for the head of the
      // next reply.
      s.exact(2);
      break;
    }
    case '*': {
      long long n = std::stoll(rest);
      if (n < 0) break;
      r.type = RedisReply::Type::Array;
      for (long long i = 0; i < n; ++i) r.elements.push_back(read_reply(s));
      break;
    }
    default:
      throw std::runtime_error("redis helper: bad reply " + head);
  }
  return r;
}

}  // namespace

RedisReply redis_command(int port, const std::vector<std::string>& args) {
  Socket s(port);
  if (!s.ok()) throw std::runtime_error("redis helper: cannot connect");
  s.send(encode(args));
  return read_reply(s);
}

RedisServer::RedisServer(std::vector<std::string> extra_config) : extra_(std::move(extra_config)) {
  char tmpl[] = "/tmp/zenfa-redis-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  port_ = free_port();
  start();
}

RedisServer::~RedisServer() {
  // The server has to be gone before its folder is removed; the error_code overload reports a
  // failed removal without throwing out of the destructor.
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string RedisServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void RedisServer::start() {
  std::vector<std::string> args{"redis-server",
                                "--port",
                                std::to_string(port_),
                                "--bind",
                                "127.0.0.1",
                                "--save",
                                "",
                                "--appendonly",
                                "no",
                                "--dir",
                                dir_,
                                "--daemonize",
                                "no",
                                "--logfile",
                                dir_ + "/redis.log"};
  args.insert(args.end(), extra_.begin(), extra_.end());
  // The pointers lead into the strings of `args`, which must stay unchanged until the exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // Closes `devnull` too when it is above 2. execvp returns only on failure; _exit then ends the
    // child without running the test's exit handlers.
    close_inherited_descriptors();
    ::execvp("redis-server", argv.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    Socket s(port_);
    if (s.ok()) return;
    int st = 0;
    // WNOHANG gives 0 while the child runs. A match means it has ended and been reaped, so pid_ is
    // cleared to keep stop() from signalling a number that may be reused.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("redis-server exited at start; is it installed?");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("redis-server did not start listening");
}

void RedisServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Waiting reaps the child, so the old process is gone before a following start() binds the same
  // port.
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
}

RedisReply RedisServer::command(const std::vector<std::string>& args) const {
  Socket s(port_);
  if (!s.ok()) throw std::runtime_error("redis helper: cannot connect");
  if (!auth_.empty()) {
    std::vector<std::string> auth{"AUTH"};
    auth.insert(auth.end(), auth_.begin(), auth_.end());
    s.send(encode(auth));
    // The AUTH reply is read to keep replies in step: otherwise it would be returned as the answer
    // to `args`.
    read_reply(s);
  }
  s.send(encode(args));
  return read_reply(s);
}

std::string RedisServer::run(const std::vector<std::string>& args) const {
  RedisReply r = command(args);
  switch (r.type) {
    case RedisReply::Type::Integer:
      return std::to_string(r.integer);
    case RedisReply::Type::Nil:
      return "(nil)";
    case RedisReply::Type::Array: {
      std::string out;
      for (const auto& e : r.elements) out += (out.empty() ? "" : ",") + e.str;
      return out;
    }
    default:
      return r.str;
  }
}

}  // namespace testing_support

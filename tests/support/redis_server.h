// A real redis-server on a free loopback port, with its data in a temporary folder,
// and a small blocking client of its own for setting up and checking store contents.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct RedisReply {
  enum class Type { Simple, Error, Integer, Bulk, Nil, Array };
  Type type = Type::Nil;
  std::string str;  // Simple, Error, Bulk
  int64_t integer = 0;
  std::vector<RedisReply> elements;
};

// One command on a fresh connection to 127.0.0.1:port (a sentinel, say); throws when
// nothing listens there.
RedisReply redis_command(int port, const std::vector<std::string>& args);

class RedisServer {
 public:
  // `extra_config` are redis-server arguments such as {"--requirepass", "secret"}.
  explicit RedisServer(std::vector<std::string> extra_config = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:port"

  void stop();   // SIGKILL, as if the server crashed
  void start();  // again, on the same port

  // Sends one command on a fresh connection. `auth` runs first when set ({user,} password).
  RedisReply command(const std::vector<std::string>& args) const;
  // Shorthand: the reply as text (bulk/simple/error text, integer digits, "(nil)").
  std::string run(const std::vector<std::string>& args) const;

  // Credentials the helper client presents before each command (for servers with ACLs).
  void set_auth(std::vector<std::string> auth_args) { auth_ = std::move(auth_args); }

 private:
  std::vector<std::string> extra_;
  std::vector<std::string> auth_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testing_support

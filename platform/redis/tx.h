// An optimistic transaction on one connection: reads after WATCH, then the writes in
// one MULTI/EXEC that the server drops when a watched key changed meanwhile.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/redis/command_args.h"
#include "platform/redis/config.h"

namespace platform::redis {

class Connection;

class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // GET on the transaction's connection; errc::nil when the key does not exist.
  boost::asio::awaitable<Result<std::string>> get(std::string_view key);

  // Sends MULTI, the commands and EXEC in one write. errc::tx_failed when a watched key
  // changed (nothing applied); a server error for a refused or failed command. Ends the
  // transaction either way: the server forgets the watched keys at EXEC.
  //   co_await tx.exec(Command{"SET", key, value}, Command{"LPUSH", "queue", name});
  boost::asio::awaitable<Error> exec(std::span<const Command> commands);
  template <class... Commands>
  requires(std::same_as<Commands, Command>&&...) boost::asio::awaitable<Error> exec(
      Commands... commands) {
    std::array<Command, sizeof...(Commands)> all{std::move(commands)...};
    co_return co_await exec(std::span<const Command>(all));
  }

 private:
  friend class Client;
  Tx(Connection& conn, const CommandObserver& observer) : conn_(conn), observer_(observer) {}
  void observe(std::string_view command, CommandResult result,
               std::chrono::steady_clock::time_point start) const;
  boost::asio::awaitable<Result<std::string>> get_reply(std::string_view key);
  boost::asio::awaitable<Error> exec_reply(std::span<const Command> commands);

  Connection& conn_;
  const CommandObserver& observer_;
};

}  // namespace platform::redis

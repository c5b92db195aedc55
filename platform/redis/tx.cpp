/*
 * Runs the reads and the final MULTI/EXEC of a transaction on one connection. The public get and
 * exec wrap get_reply and exec_reply: with an observer set they time the call and report its
 * result, without one they pass straight through and read no clock. Both reply methods clear and
 * refill the connection's single request buffer, so calls on one connection must follow one
 * another, each awaited before the next starts.
 */
#include "platform/redis/tx.h"

#include <array>
#include <vector>

#include "platform/redis/command.h"
#include "platform/redis/connection.h"
#include "platform/redis/errc.h"
#include "platform/redis/reply.h"

namespace platform::redis {
namespace asio = boost::asio;

void Tx::observe(std::string_view command, CommandResult result,
                 std::chrono::steady_clock::time_point start) const {
  observer_({command, result, std::chrono::steady_clock::now() - start});
}

asio::awaitable<Result<std::string>> Tx::get(std::string_view key) {
  if (!observer_) co_return co_await get_reply(key);
  const auto start = std::chrono::steady_clock::now();
  auto r = co_await get_reply(key);
  // A missing key is reported as nil, not as an error, so an observer can tell an absent value
  // from a failed call.
  observe("GET",
          r                        ? CommandResult::ok
          : r.error() == errc::nil ? CommandResult::nil
                                   : CommandResult::error,
          start);
  co_return r;
}

asio::awaitable<Error> Tx::exec(std::span<const Command> commands) {
  if (!observer_) co_return co_await exec_reply(commands);
  const auto start = std::chrono::steady_clock::now();
  Error e = co_await exec_reply(commands);
  // EXEC answers nil when a watched key changed.
  observe("EXEC",
          !e                     ? CommandResult::ok
          : e == errc::tx_failed ? CommandResult::nil
                                 : CommandResult::error,
          start);
  co_return e;
}

asio::awaitable<Result<std::string>> Tx::get_reply(std::string_view key) {
  conn_.request().clear();
  std::array<std::string_view, 2> args{"GET", key};
  append_command(conn_.request(), args);
  Reply reply;
  if (Error e = co_await conn_.round_trip(&reply, 1)) co_return e;
  switch (reply.type) {
    case Reply::Type::bulk:
      co_return std::move(reply.str);
    case Reply::Type::nil:
      co_return Error(errc::nil);
    case Reply::Type::error:
      co_return Error(errc::server_error, std::move(reply.str));
    default:
      co_return Error(errc::unexpected_reply);
  }
}

asio::awaitable<Error> Tx::exec_reply(std::span<const Command> commands) {
  std::string& out = conn_.request();
  out.clear();
  std::array<std::string_view, 1> multi{"MULTI"}, exec{"EXEC"};
  append_command(out, multi);
  for (const Command& c : commands) append_command(out, c.args());
  append_command(out, exec);

  // MULTI and EXEC are answered too: three commands bring five replies, MULTI's at index 0, the
  // queueing replies at 1 to 3 and EXEC's at 4.
  std::vector<Reply> replies(commands.size() + 2);
  if (Error e = co_await conn_.round_trip(replies.data(), replies.size())) co_return e;
  conn_.set_watching(false);  // EXEC (even a refused one) ends every WATCH

  // A command refused while queueing explains the EXECABORT better than EXEC does.
  for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
    // The loop bound leaves out the last reply, EXEC's own, which is examined separately below.
    if (replies[i].is(Reply::Type::error)) co_return Error(errc::server_error, replies[i].str);
  }
  Reply& result = replies.back();
  if (result.is(Reply::Type::nil)) co_return Error(errc::tx_failed);
  if (result.is(Reply::Type::error)) co_return Error(errc::server_error, std::move(result.str));
  if (!result.is(Reply::Type::array)) co_return Error(errc::unexpected_reply);
  // EXEC's array holds one result per command. Redis does not roll back, so when one command fails
  // here the others have still taken effect; only the first failure is returned.
  for (Reply& r : result.elements) {
    if (r.is(Reply::Type::error)) co_return Error(errc::server_error, std::move(r.str));
  }
  co_return Error{};
}

}  // namespace platform::redis

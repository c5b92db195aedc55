// Runs a coroutine to completion on a test's io_context, bounded in time, so that a
// client that hangs fails the test instead of the whole run; or runs the context until
// a state is reached, on the same bound.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>

namespace testing_support {

template <class T>
T run_coro(boost::asio::io_context& io, boost::asio::awaitable<T> op,
           std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::optional<T> out;
  std::exception_ptr thrown;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    thrown = e;
    out.emplace(std::move(v));
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!out && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
  if (thrown) std::rethrow_exception(thrown);
  if (!out) {
    ADD_FAILURE() << "operation did not finish";
    throw std::runtime_error("operation did not finish");
  }
  return std::move(*out);
}

// Runs handlers until `reached()` holds (or the context runs out of work, or the time
// is up) and tells whether it holds.
template <class Predicate>
bool run_until(boost::asio::io_context& io, Predicate reached,
               std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!reached() && std::chrono::steady_clock::now() < deadline) {
    if (io.run_one_until(deadline) == 0 && io.stopped()) break;
  }
  return reached();
}

}  // namespace testing_support

// Long work on a serving thread, in turns. A serving thread runs every connection handed to
// it, so a request that parses or writes tens of megabytes in one go makes all the others
// wait that long. Such work is cut into steps of bounded size (each knows its own: a step of
// the JSON work is platform::json::kStepBytes of text), and between two steps every handler
// already queued on the thread runs, the reactor's poll among them, so another connection
// waits for at most a step or so of each heavy one.
//
//   platform::json::Decoding<Server> decoding(body);
//   co_await platform::in_turns(decoding);
//   auto server = std::move(decoding).result();
//
// Turns rather than a pool of worker threads: the work stays on the connection's thread,
// where its store client, its counters and the buffers it reuses are, and where the work that
// awaits the store (the websites' settings) has to run anyway; no lock and no wake-up of
// another thread is added to any request, and the process keeps one busy thread per CPU.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <concepts>

namespace platform {

// Lets every handler already queued on the caller's executor run before the caller goes on.
// A post goes to the back of the queue, behind the reactor's turn: sockets and timers that
// became ready meanwhile are served first.
inline boost::asio::awaitable<void> yield_turn() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Work done in steps: step() does the next one and returns true once the work is over.
template <class Work>
concept Stepped = requires(Work& work) {
  { work.step() } -> std::convertible_to<bool>;
};

// Runs work to its end, one step per turn. Work of one step (most of it: a small body) is done
// at once, without a turn given.
template <Stepped Work>
boost::asio::awaitable<void> in_turns(Work& work) {
  while (!work.step()) co_await yield_turn();
}

}  // namespace platform

// Single commands from any number of callers share one connection. The commands issued
// before the writer next runs (it is woken through the event loop, so a whole turn's
// worth joins; after a hand-out of replies, the commands of the callers it resumed) go
// out in one write; more are written while earlier replies are still due; replies are
// read in order and handed to their callers. A cancelled command's reply is read and
// dropped.
//
// A hand-out does not wait for its last reply to write: once the commands its callers
// queued are as many as the replies still owed, they go out, and the server works on
// them while the rest are handed out. Many callers in flight so keep both sides busy
// at once, where whole batches back and forth would leave each waiting for the other.
//
// One connection carries it all: the server answers a connection's commands in order
// and runs one command at a time anyway, so a second connection would only help while
// a very large reply streams in, at the cost of a second pool place and of choosing
// between the two. The connection is leased from the pool when commands arrive and
// given back after the last reply when none are left, so the pool's bound, its alive()
// check and transactions (which lease connections of their own) work as before.
//
// Threads: everything runs on the client's executor, which one thread runs (the
// gateway has a client per serving thread): a writer coroutine and a reader coroutine,
// with no lock. Callers on other threads hand their commands over to it, and every
// caller is completed on its own executor: inline when that is the client's thread.
//
// Failures: a network or protocol failure fails the commands written on that
// connection (their callers retry) and closes it; commands not yet written move on to
// the next connection, so none is written twice. Replies that no caller waits for any
// more are awaited for a second at most before the connection is closed.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/redis/pool.h"
#include "platform/redis/reply.h"

namespace platform::redis {

class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  using Signature = void(Result<Reply>);

  // `ex` must be run by one thread.
  Pipeline(boost::asio::any_io_executor ex, std::shared_ptr<Pool> pool);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Sends one command (its arguments are copied at once) and completes with its reply
  // (an error reply is a reply), a network or protocol error, or operation_aborted when
  // cancelled: through `cancel` when it is connected, else through the token's slot.
  template <class Token>
  auto async_send(std::span<const std::string_view> args, boost::asio::cancellation_slot cancel,
                  Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, std::span<const std::string_view> args,
               boost::asio::cancellation_slot cancel) {
          // Where the caller is completed. No work is tracked on it: a waiting coroutine's
          // context has the work that co_spawn holds for the coroutine.
          boost::asio::any_io_executor caller = boost::asio::get_associated_executor(handler, ex_);
          if (!cancel.is_connected())
            cancel = boost::asio::get_associated_cancellation_slot(handler);
          initiate(args, Handler(std::move(handler)), std::move(caller), cancel);
        },
        token, args, cancel);
  }
  template <class Token>
  auto async_send(std::span<const std::string_view> args, Token&& token) {
    return async_send(args, {}, std::forward<Token>(token));
  }

  // The client is going away: fails what is queued and closes the connection. Runs on
  // the client's thread, or while its executor is not running.
  void shutdown();

 private:
  using Handler = boost::asio::any_completion_handler<Signature>;
  struct Link;
  // Move-constructed only: Boost 1.81's any_completion_handler turns a move assignment
  // (and a copy) into a handler wrapping a handler, endlessly; handlers are swapped in.
  struct Entry {
    Entry() = default;
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    std::uint64_t seq = 0;
    Handler handler;  // empty once completed or cancelled
    // Empty for a caller on the client's own io_context, completed on its thread.
    boost::asio::any_io_executor caller;
    boost::asio::cancellation_slot slot;
  };
  struct Canceller {
    // A constructor, not an aggregate: clang 14 has no parenthesised aggregate init.
    Canceller(std::shared_ptr<Pipeline> self, std::uint64_t seq)
        : self(std::move(self)), seq(seq) {}
    std::shared_ptr<Pipeline> self;
    std::uint64_t seq;
    void operator()(boost::asio::cancellation_type_t);
  };

  // On the caller's thread: queues the command here, or hands it to the client's thread.
  void initiate(std::span<const std::string_view> args, Handler handler,
                boost::asio::any_io_executor caller, boost::asio::cancellation_slot slot);

  // The client's thread only, from here on.
  bool on_own_thread() const;
  // Queues a command whose bytes `append(std::string&)` adds to the next write.
  template <class Append>
  void enqueue(Entry entry, Append append);
  void cancel(std::uint64_t seq);

  // Writes what callers queue, on a connection it leases, while commands are in flight.
  boost::asio::awaitable<void> writer(std::shared_ptr<Pipeline> self);
  // Leases a connection, dialling when needed; fails the queued commands when it cannot.
  boost::asio::awaitable<void> connect();
  // Reads the replies to what was written on `link`, in order, and hands them out.
  boost::asio::awaitable<void> reader(std::shared_ptr<Pipeline> self, std::shared_ptr<Link> link);
  void wake_writer();
  void resume_writer();

  Entry pop_front();
  void fail_link(const Error& error);
  void drop_dead_unsent();
  void arm_discard_timer();
  // Completes a caller: `later` from outside its executor's current work.
  void finish(Entry entry, Result<Reply> result, bool later = false);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<Pool> pool_;
  std::atomic<std::uint64_t> next_seq_{0};

  bool closed_ = false;
  // The commands in flight, in the order of their bytes on the wire: the first
  // link_->sent were written, the rest are in pending_.
  std::deque<Entry> entries_;
  std::size_t live_ = 0;  // entries whose caller still waits
  std::string pending_;
  std::shared_ptr<Link> link_;
  bool writing_ = false;       // the writer coroutine runs
  bool idle_ = false;          // ... and waits in resume_
  bool handing_out_ = false;   // the reader completes callers
  bool wake_pending_ = false;  // ... who woke the writer meanwhile
  bool dialing_ = false;
  bool dial_cancelled_ = false;
  bool discard_armed_ = false;
  // The idle writer's continuation. Resumed inline by the reader when the callers that
  // its hand-out resumed have queued their commands (no round of the event loop), else
  // posted, so that the commands of a whole turn join.
  boost::asio::any_completion_handler<void()> resume_;
  boost::asio::steady_timer dial_stop_;  // cancelled to stop a dial nobody waits for
  boost::asio::steady_timer discard_timer_;
};

}  // namespace platform::redis

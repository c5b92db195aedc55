// Single commands from any number of callers share one connection. The commands issued
// before the writer next runs (it is posted, so a whole event-loop turn's worth joins;
// after a hand-out of replies it runs when the callers resumed by it have run) go out
// in one write; more are written while earlier replies are still due; replies are read
// in order and handed to their callers. A cancelled command's reply is read and dropped.
//
// One connection carries it all: the server answers a connection's commands in order
// and runs one command at a time anyway, so a second connection would only help while
// a very large reply streams in, at the cost of a second pool place and of choosing
// between the two. The connection is leased from the pool when commands arrive and
// given back after the last reply when none are left, so the pool's bound, its alive()
// check and transactions (which lease connections of their own) work as before.
//
// Threads: callers on any thread queue their commands under a mutex and are completed
// on their own executors, inline when the reply is read on the caller's thread (no
// hop); the connection's I/O runs on a strand of the client's executor.
//
// Failures: a network or protocol failure fails the commands written on that
// connection (their callers retry) and closes it; commands not yet written move on to
// the next connection, so none is written twice. Replies that no caller waits for any
// more are awaited for a second at most before the connection is closed.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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

  Pipeline(boost::asio::any_io_executor ex, std::shared_ptr<Pool> pool);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Sends one command (its arguments are copied at once) and completes with its reply
  // (an error reply is a reply), a network or protocol error, or operation_aborted when
  // cancelled.
  template <class Token>
  auto async_send(std::span<const std::string_view> args, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, std::span<const std::string_view> args) {
          // Where the caller is completed. No work is tracked on it: a waiting coroutine's
          // context has the work that co_spawn holds for the coroutine.
          boost::asio::any_io_executor caller = boost::asio::get_associated_executor(handler, ex_);
          enqueue(args, Handler(std::move(handler)), std::move(caller));
        },
        token, args);
  }

  // The client is going away: fails what is queued and closes the connection. Must not
  // run while the connection's I/O runs on another thread.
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
    boost::asio::any_io_executor caller;
    boost::asio::cancellation_slot slot;
  };
  struct Done {
    Done(Handler h, boost::asio::any_io_executor c, Result<Reply> r)
        : handler(std::move(h)), caller(std::move(c)), result(std::move(r)) {}
    Done(Done&&) noexcept = default;
    Done& operator=(Done&&) = delete;
    Done(const Done&) = delete;
    Done& operator=(const Done&) = delete;

    Handler handler;
    boost::asio::any_io_executor caller;
    Result<Reply> result;
  };
  struct Canceller {
    // A constructor, not an aggregate: clang 14 has no parenthesised aggregate init.
    Canceller(std::shared_ptr<Pipeline> self, std::uint64_t seq)
        : self(std::move(self)), seq(seq) {}
    std::shared_ptr<Pipeline> self;
    std::uint64_t seq;
    void operator()(boost::asio::cancellation_type_t) { self->cancel(seq); }
  };

  void enqueue(std::span<const std::string_view> args, Handler handler,
               boost::asio::any_io_executor caller);
  void cancel(std::uint64_t seq);

  // Strand only, from here on.
  void on_kick();
  // Leases a connection from the pool, dialling when needed; `self` keeps this alive.
  boost::asio::awaitable<void> acquire(std::shared_ptr<Pipeline> self);
  void on_acquired(Result<Pool::Lease> lease);
  void on_written(const std::shared_ptr<Link>& link, error_code ec);
  void on_read(const std::shared_ptr<Link>& link, error_code ec, std::size_t n);
  void on_discard_timeout(const std::shared_ptr<Link>& link);
  void arm_discard_timer();
  void cancel_dial();

  // With the mutex held. prepare_write returns whether the reader must be started too.
  void start_acquire_locked();
  bool prepare_write_locked(Link& link);
  void fail_link_locked(const Error& error);
  void release_if_idle_locked();
  void drop_dead_unsent_locked();
  void post_kick_locked();
  Entry pop_front_locked();

  void start_write(const std::shared_ptr<Link>& link);
  void start_read(const std::shared_ptr<Link>& link);
  void flush_done();
  // Completes a caller: `later` from outside its executor's current work.
  void finish(Done done, bool later = false);

  boost::asio::any_io_executor ex_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<Pool> pool_;

  std::mutex mutex_;
  bool closed_ = false;
  // The commands in flight, in the order of their bytes on the wire: the first
  // link_->sent were written, the rest are in pending_.
  std::deque<Entry> entries_;
  std::uint64_t next_seq_ = 0;
  std::size_t live_ = 0;  // entries whose caller still waits
  std::string pending_;
  std::shared_ptr<Link> link_;
  bool kick_posted_ = false;
  bool connecting_ = false;
  bool dial_cancelled_ = false;
  bool discard_timer_armed_ = false;

  // Strand only.
  bool handing_out_ = false;             // callers are being completed
  bool kick_after_hand_out_ = false;     // their commands go out when that ends
  boost::asio::steady_timer dial_stop_;  // cancelled to stop a dial nobody waits for
  boost::asio::steady_timer discard_timer_;
  std::vector<Done> done_;
};

}  // namespace platform::redis

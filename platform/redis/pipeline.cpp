#include "platform/redis/pipeline.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "platform/redis/command.h"
#include "platform/redis/connection.h"
#include "platform/redis/errc.h"

namespace platform::redis {
namespace asio = boost::asio;
namespace {

// How long replies that no caller waits for any more (all were cancelled) are awaited
// before their connection is closed: a silent server must not hold the connection, nor
// keep its io_context's run() going, for ever.
constexpr std::chrono::seconds kDiscardWait{1};

}  // namespace

// The connection in use. Its I/O handlers share it, so a link that failed lives until
// they have run; it holds the pool too, for the lease to go back to.
struct Pipeline::Link {
  Link(std::shared_ptr<Pool> p, Pool::Lease l) : pool(std::move(p)), lease(std::move(l)) {}
  Connection& conn() { return *lease; }

  std::shared_ptr<Pool> pool;
  Pool::Lease lease;
  std::string out;       // the bytes of the write in progress
  std::size_t sent = 0;  // entries at the front of the queue written and not yet answered
  bool writing = false;
  bool reading = false;
};

Pipeline::Pipeline(asio::any_io_executor ex, std::shared_ptr<Pool> pool)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      pool_(std::move(pool)),
      dial_stop_(strand_),
      discard_timer_(strand_) {}

void Pipeline::enqueue(std::span<const std::string_view> args, Handler handler,
                       asio::any_io_executor caller) {
  asio::cancellation_slot slot = handler.get_cancellation_slot();
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    finish({std::move(handler), std::move(caller), Error(asio::error::operation_aborted)}, true);
    return;
  }
  append_command(pending_, args);
  Entry& e = entries_.emplace_back();
  e.seq = next_seq_++;
  e.handler.swap(handler);
  e.caller = std::move(caller);
  ++live_;
  if (slot.is_connected()) {
    e.slot = slot;
    slot.emplace<Canceller>(shared_from_this(), e.seq);
  }
  // A write in progress or a connection on its way takes the new bytes when done. A
  // caller that a reply just resumed (on this strand) is one of a batch that the
  // hand-out goes on with: their commands go out together when it ends.
  if (connecting_ || (link_ && link_->writing) || kick_posted_) return;
  if (handing_out_ && strand_.running_in_this_thread()) {
    kick_posted_ = true;
    kick_after_hand_out_ = true;
    return;
  }
  post_kick_locked();
}

void Pipeline::post_kick_locked() {
  if (kick_posted_) return;
  kick_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->on_kick(); });
}

void Pipeline::cancel(std::uint64_t seq) {
  std::unique_lock lock(mutex_);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                             [](const Entry& e, std::uint64_t s) { return e.seq < s; });
  if (it == entries_.end() || it->seq != seq || !it->handler) return;
  Done done{std::move(it->handler), std::move(it->caller), Error(asio::error::operation_aborted)};
  it->slot = {};  // the slot now belongs to whatever the caller does next
  --live_;
  bool stop_dial = false, arm_timer = false;
  if (live_ == 0) {
    drop_dead_unsent_locked();
    stop_dial = connecting_;
    arm_timer = link_ && link_->sent > 0;
  }
  lock.unlock();
  if (stop_dial) asio::post(strand_, [self = shared_from_this()] { self->cancel_dial(); });
  if (arm_timer) asio::post(strand_, [self = shared_from_this()] { self->arm_discard_timer(); });
  // Posted, not run here: the canceller may be in the middle of something.
  finish(std::move(done), true);
}

// Commands nobody waits for any more that are not written yet need not be.
void Pipeline::drop_dead_unsent_locked() {
  if (live_ != 0) return;
  entries_.resize(link_ ? link_->sent : 0);
  pending_.clear();
}

void Pipeline::on_kick() {
  std::shared_ptr<Link> link;
  bool read = false;
  {
    std::lock_guard lock(mutex_);
    kick_posted_ = false;
    if (closed_ || connecting_ || entries_.empty()) return;
    if (!link_) {
      auto lease = pool_->try_acquire();
      if (!lease) {
        start_acquire_locked();
        return;
      }
      link_ = std::make_shared<Link>(pool_, std::move(*lease));
    }
    if (link_->writing || pending_.empty()) return;
    link = link_;
    read = prepare_write_locked(*link);
  }
  start_write(link);
  if (read) start_read(link);
}

void Pipeline::start_acquire_locked() {
  connecting_ = true;
  dial_cancelled_ = false;
  asio::co_spawn(strand_, acquire(shared_from_this()), asio::detached);
}

asio::awaitable<void> Pipeline::acquire(std::shared_ptr<Pipeline> self) {
  using namespace asio::experimental::awaitable_operators;
  Result<Pool::Lease> lease = Error(asio::error::operation_aborted);
  if (!dial_cancelled_) {
    try {
      dial_stop_.expires_at(asio::steady_timer::time_point::max());
      auto done =
          co_await (pool_->acquire() || dial_stop_.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (done.index() == 0) lease = std::move(std::get<0>(done));
    } catch (...) {
      // Only a cancelled await throws here: the lease stays an abort.
    }
  }
  on_acquired(std::move(lease));
}

// Nobody waits for the connection being opened: stop opening it.
void Pipeline::cancel_dial() {
  {
    std::lock_guard lock(mutex_);
    if (!connecting_ || (live_ != 0 && !closed_)) return;
    dial_cancelled_ = true;
  }
  dial_stop_.cancel();
}

void Pipeline::on_acquired(Result<Pool::Lease> lease) {
  std::shared_ptr<Link> link;
  bool read = false;
  {
    std::lock_guard lock(mutex_);
    connecting_ = false;
    if (closed_) return;
    if (!lease) {
      if (dial_cancelled_ && live_ != 0) {
        // Callers came after the last one gave up: they still want a connection. (A
        // kick starts the dial, once this coroutine has ended.)
        post_kick_locked();
        return;
      }
      // Nothing was written: every queued command fails as a dial of its own would.
      while (!entries_.empty()) {
        Entry e = pop_front_locked();
        if (e.handler) done_.emplace_back(std::move(e.handler), std::move(e.caller), lease.error());
      }
      pending_.clear();
    } else {
      link_ = std::make_shared<Link>(pool_, std::move(*lease));
      if (!pending_.empty()) {
        link = link_;
        read = prepare_write_locked(*link);
      } else {
        release_if_idle_locked();
      }
    }
  }
  if (link) start_write(link);
  if (read) start_read(link);
  flush_done();
}

Pipeline::Entry Pipeline::pop_front_locked() {
  Entry e = std::move(entries_.front());
  entries_.pop_front();
  if (e.handler) {
    --live_;
    e.slot.clear();  // the caller's slot is free for its next operation
  }
  return e;
}

bool Pipeline::prepare_write_locked(Link& link) {
  link.out.swap(pending_);
  pending_.clear();
  link.sent = entries_.size();
  link.writing = true;
  if (link.reading) return false;
  link.conn().begin_exchange();
  link.reading = true;
  return true;
}

void Pipeline::start_write(const std::shared_ptr<Link>& link) {
  // What fits the socket's buffer (the common case) is written here and now: no round of
  // the event loop for a completion.
  error_code ec;
  std::size_t n = link->conn().write_now(link->out, ec);
  if (ec != asio::error::would_block && (ec || n == link->out.size())) {
    on_written(link, ec);
    return;
  }
  link->conn().async_write(
      std::string_view(link->out).substr(n),
      asio::bind_executor(strand_, [self = shared_from_this(), link](error_code ec, std::size_t) {
        self->on_written(link, ec);
      }));
}

void Pipeline::start_read(const std::shared_ptr<Link>& link) {
  link->conn().async_read_some(
      asio::bind_executor(strand_, [self = shared_from_this(), link](error_code ec, std::size_t n) {
        self->on_read(link, ec, n);
      }));
}

void Pipeline::on_written(const std::shared_ptr<Link>& link, error_code ec) {
  bool write = false, read = false;
  {
    std::lock_guard lock(mutex_);
    link->writing = false;
    if (link != link_) return;  // failed meanwhile
    if (ec) {
      fail_link_locked(Error(ec));
    } else if (!pending_.empty()) {
      read = prepare_write_locked(*link);
      write = true;
    } else {
      release_if_idle_locked();
    }
  }
  if (write) start_write(link);
  if (read) start_read(link);
  flush_done();
}

void Pipeline::on_read(const std::shared_ptr<Link>& link, error_code ec, std::size_t n) {
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    if (link != link_) return;
    Connection& conn = link->conn();
    if (ec) {
      fail_link_locked(Error(ec));
    } else {
      conn.filled(n);
      while (link->sent > 0) {
        Reply reply;
        error_code perr;
        if (!conn.take_reply(reply, perr)) {
          if (perr) fail_link_locked(Error(perr));
          break;
        }
        --link->sent;
        Entry e = pop_front_locked();
        if (e.handler)
          done_.emplace_back(std::move(e.handler), std::move(e.caller), std::move(reply));
      }
      if (link == link_) {
        if (link->sent > 0) {
          more = true;
        } else if (conn.has_unread()) {
          // Bytes nobody asked for: the stream cannot be trusted for what follows.
          fail_link_locked(Error(errc::protocol_error));
        } else {
          link->reading = false;
          conn.end_exchange();
        }
      }
    }
  }
  if (more) start_read(link);
  // Callers run now, on this thread when it is theirs, and may queue their next
  // commands before the connection is given back.
  flush_done();
  std::lock_guard lock(mutex_);
  if (link == link_) release_if_idle_locked();
}

// The connection goes back to the pool once nothing is in flight on it.
void Pipeline::release_if_idle_locked() {
  if (link_ && !link_->writing && !link_->reading && entries_.empty()) link_.reset();
}

void Pipeline::fail_link_locked(const Error& error) {
  std::shared_ptr<Link> link = std::move(link_);
  for (; link->sent > 0; --link->sent) {
    Entry e = pop_front_locked();
    if (e.handler) done_.emplace_back(std::move(e.handler), std::move(e.caller), error);
  }
  // Pending operations end with operation_aborted; the link, and its pool place, go when
  // their handlers have run.
  link->conn().close();
  drop_dead_unsent_locked();
  if (!entries_.empty()) post_kick_locked();  // the unwritten go out on a fresh connection
}

void Pipeline::arm_discard_timer() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mutex_);
    if (discard_timer_armed_ || live_ != 0 || !link_ || link_->sent == 0) return;
    discard_timer_armed_ = true;
    link = link_;
  }
  discard_timer_.expires_after(kDiscardWait);
  // A weak reference: a link given back meanwhile must not wait for the timer to go.
  discard_timer_.async_wait([self = shared_from_this(), weak = std::weak_ptr<Link>(link)](
                                error_code) { self->on_discard_timeout(weak.lock()); });
}

void Pipeline::on_discard_timeout(const std::shared_ptr<Link>& link) {
  std::lock_guard lock(mutex_);
  discard_timer_armed_ = false;
  if (link && link == link_ && live_ == 0 && link->sent > 0) {
    fail_link_locked(Error(asio::error::timed_out));
  }
}

void Pipeline::flush_done() {
  if (done_.empty()) return;
  std::vector<Done> batch;
  batch.swap(done_);
  handing_out_ = true;
  for (Done& d : batch) finish(std::move(d));
  handing_out_ = false;
  batch.clear();
  if (done_.empty()) done_.swap(batch);  // keeps the capacity
  // Without a round of the event loop between: a lone caller's next command costs no
  // more than its own write.
  if (std::exchange(kick_after_hand_out_, false)) on_kick();
}

void Pipeline::finish(Done done, bool later) {
  auto call = [h = std::move(done.handler), r = std::move(done.result)]() mutable {
    std::move(h)(std::move(r));
  };
  // On the caller's executor: inline when this thread runs it (no hop), else queued.
  if (later) {
    asio::post(done.caller, std::move(call));
  } else {
    asio::dispatch(done.caller, std::move(call));
  }
}

void Pipeline::shutdown() {
  std::vector<Done> aborted;
  bool dialing = false;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    while (!entries_.empty()) {
      Entry e = pop_front_locked();
      if (e.handler) {
        aborted.emplace_back(std::move(e.handler), std::move(e.caller),
                             Error(asio::error::operation_aborted));
      }
    }
    pending_.clear();
    if (link_) {
      if (link_->writing || link_->reading) link_->conn().close();
      link_.reset();
    }
    dialing = connecting_;
  }
  asio::post(strand_, [self = shared_from_this(), dialing] {
    if (dialing) self->cancel_dial();
    self->discard_timer_.cancel();
  });
  for (Done& d : aborted) finish(std::move(d), true);
}

}  // namespace platform::redis

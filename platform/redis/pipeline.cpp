#include "platform/redis/pipeline.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "platform/redis/command.h"
#include "platform/redis/connection.h"
#include "platform/redis/errc.h"

namespace platform::redis {
namespace asio = boost::asio;
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How long replies that no caller waits for any more (all were cancelled) are awaited
// before their connection is closed: a silent server must not hold the connection, nor
// keep its io_context's run() going, for ever.
constexpr std::chrono::seconds kDiscardWait{1};

}  // namespace

// The connection in use. The reader shares it, so a link that failed lives until the
// reader has seen so; it holds the pool too, for the lease to go back to.
struct Pipeline::Link {
  Link(std::shared_ptr<Pool> p, Pool::Lease l) : pool(std::move(p)), lease(std::move(l)) {}
  Connection& conn() { return *lease; }

  std::shared_ptr<Pool> pool;
  Pool::Lease lease;
  std::size_t sent = 0;  // entries at the front of the queue written and not yet answered
  bool reading = false;
};

Pipeline::Pipeline(asio::any_io_executor ex, std::shared_ptr<Pool> pool)
    : ex_(ex), pool_(std::move(pool)), dial_stop_(ex), discard_timer_(ex) {}

void Pipeline::Canceller::operator()(asio::cancellation_type_t) {
  // Inline on the client's thread; from another, the cancellation travels there.
  asio::dispatch(self->ex_, [self = self, seq = seq] { self->cancel(seq); });
}

bool Pipeline::on_own_thread() const {
  auto* io = ex_.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

void Pipeline::initiate(std::span<const std::string_view> args, Handler handler,
                        asio::any_io_executor caller, asio::cancellation_slot slot) {
  Entry e;
  e.seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
  e.handler.swap(handler);
  // A caller of the client's own io_context needs no executor kept (nor moved with the
  // entry): the reader, on that thread, completes it where it runs.
  auto* own = ex_.target<asio::io_context::executor_type>();
  auto* theirs = caller.target<asio::io_context::executor_type>();
  if (!own || !theirs || &own->context() != &theirs->context()) e.caller = std::move(caller);
  if (slot.is_connected()) {
    e.slot = slot;
    slot.emplace<Canceller>(shared_from_this(), e.seq);
  }
  if (on_own_thread()) {
    // The command's bytes go straight into the next write.
    enqueue(std::move(e), [&](std::string& out) { append_command(out, args); });
    return;
  }
  std::string bytes;
  append_command(bytes, args);
  asio::post(ex_,
             [self = shared_from_this(), bytes = std::move(bytes), e = std::move(e)]() mutable {
               self->enqueue(std::move(e), [&](std::string& out) { out += bytes; });
             });
}

template <class Append>
void Pipeline::enqueue(Entry entry, Append append) {
  if (closed_) {
    finish(std::move(entry), Error(asio::error::operation_aborted), true);
    return;
  }
  append(pending_);
  entries_.push_back(std::move(entry));
  ++live_;
  if (!writing_) {
    writing_ = true;
    // Started through the event loop: the commands of this turn join the first write.
    asio::co_spawn(ex_, writer(shared_from_this()), asio::detached);
  } else {
    wake_writer();
  }
}

void Pipeline::wake_writer() {
  if (!idle_) return;
  if (handing_out_) {
    wake_pending_ = true;
    return;
  }
  idle_ = false;
  asio::any_completion_handler<void()> resume;
  resume.swap(resume_);
  asio::post(ex_, std::move(resume));
}

void Pipeline::resume_writer() {
  if (!std::exchange(wake_pending_, false) || !idle_) return;
  idle_ = false;
  asio::any_completion_handler<void()> resume;
  resume.swap(resume_);
  std::move(resume)();
}

void Pipeline::cancel(std::uint64_t seq) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [seq](const Entry& e) { return e.seq == seq; });
  if (it == entries_.end() || !it->handler) return;
  Entry done;
  done.handler.swap(it->handler);
  done.caller = std::move(it->caller);
  done.slot = std::exchange(it->slot, {});
  --live_;
  if (live_ == 0) {
    drop_dead_unsent();
    if (dialing_) {
      dial_cancelled_ = true;
      dial_stop_.cancel();
    }
    if (link_ && link_->sent > 0) arm_discard_timer();
  }
  // Posted, not run here: the canceller may be in the middle of something.
  finish(std::move(done), Error(asio::error::operation_aborted), true);
}

// Commands nobody waits for any more that are not written yet need not be.
void Pipeline::drop_dead_unsent() {
  if (live_ != 0) return;
  std::size_t sent = link_ ? link_->sent : 0;
  while (entries_.size() > sent) entries_.pop_back();
  pending_.clear();
  if (entries_.empty()) wake_writer();  // to end, and give the connection back
}

asio::awaitable<void> Pipeline::writer(std::shared_ptr<Pipeline> self) {
  std::string out;  // the bytes of the write in progress
  while (!closed_ && !entries_.empty()) {
    if (pending_.empty()) {
      // Replies are due: more commands may come while they are read.
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [this](auto handler) {
            asio::any_completion_handler<void()> resume(std::move(handler));
            resume_.swap(resume);
            idle_ = true;
          },
          asio::use_awaitable);
      continue;
    }
    if (!link_) {
      co_await connect();
      continue;
    }
    if (!link_->reading && !pool_->current(link_->conn())) {
      // The primary has moved (sentinels) and no reply is owed here: the next write
      // goes on a connection to the new one.
      link_.reset();
      discard_timer_.cancel();
      continue;
    }
    std::shared_ptr<Link> link = link_;
    out.swap(pending_);
    pending_.clear();
    link->sent = entries_.size();
    if (!link->reading) {
      link->reading = true;
      link->conn().begin_exchange();
      asio::co_spawn(ex_, reader(self, link), asio::detached);
    }
    Error err = co_await link->conn().write(out);
    if (err && link == link_) fail_link(err);
  }
  writing_ = false;
  // Nothing in flight: the connection goes back to the pool.
  if (link_ && !link_->reading) {
    link_.reset();
    discard_timer_.cancel();
  }
}

asio::awaitable<void> Pipeline::connect() {
  using namespace asio::experimental::awaitable_operators;
  if (auto lease = pool_->try_acquire()) {
    link_ = std::make_shared<Link>(pool_, std::move(*lease));
    co_return;
  }
  dialing_ = true;
  dial_cancelled_ = false;
  Result<Pool::Lease> lease = Error(asio::error::operation_aborted);
  try {
    dial_stop_.expires_at(asio::steady_timer::time_point::max());
    auto done = co_await (pool_->acquire() || dial_stop_.async_wait(use_tuple));
    if (done.index() == 0) lease = std::move(std::get<0>(done));
  } catch (...) {
    // Only a cancelled await throws here: the lease stays an abort.
  }
  dialing_ = false;
  if (closed_) co_return;
  if (lease) {
    link_ = std::make_shared<Link>(pool_, std::move(*lease));
    co_return;
  }
  // Callers came after the last one gave up: they still want a connection.
  if (dial_cancelled_ && live_ != 0) co_return;
  // Nothing was written: every queued command fails as a dial of its own would. The
  // callers resumed here may queue more, which the writer takes next.
  std::deque<Entry> failed;
  failed.swap(entries_);
  pending_.clear();
  live_ = 0;
  for (Entry& e : failed) {
    if (e.handler) finish(std::move(e), lease.error());
  }
}

asio::awaitable<void> Pipeline::reader(std::shared_ptr<Pipeline> self, std::shared_ptr<Link> link) {
  // Once the writer has written what the first reply answers (co_spawn starts a
  // coroutine at once): a read tried before it would find nothing and cost a system
  // call, one tried after it often finds the replies there already.
  co_await asio::post(ex_, asio::use_awaitable);
  Connection& conn = link->conn();
  while (link == link_) {
    // Replies already read are taken without a coroutine frame each; only an empty
    // buffer makes the reader wait for the socket.
    Reply reply;
    error_code bad;
    Error err;
    if (link->sent == 0 || !conn.buffered_reply(reply, bad)) {
      if (bad) {
        err = bad;
      } else {
        // The replies read are handed out: what their callers queued goes out now,
        // before the reader waits for the socket. (Bytes are left unread only when no
        // reply is owed; they fail the link below.)
        if (!conn.has_unread()) resume_writer();
        if (link != link_ || link->sent == 0) break;
        err = co_await conn.read_reply(reply);
      }
    }
    if (link != link_) break;  // failed or shut down meanwhile
    if (err) {
      fail_link(err);
      break;
    }
    --link->sent;
    Entry e = pop_front();
    // The caller runs now, on this thread when it is its own, and may queue its next
    // command for the writer before the connection could be given back.
    handing_out_ = true;
    if (e.handler) finish(std::move(e), std::move(reply));
    handing_out_ = false;
    // As many commands queued as are still owed replies: they go out now, so that the
    // server works on them while the rest of the replies are handed out, instead of
    // each side waiting for the other's whole batch.
    if (link == link_ && wake_pending_ && entries_.size() - link->sent >= link->sent) {
      resume_writer();
    }
  }
  if (std::exchange(wake_pending_, false)) {
    handing_out_ = false;
    wake_writer();
  }
  if (link == link_) {
    if (conn.has_unread()) {
      // Bytes nobody asked for: the stream cannot be trusted for what follows.
      fail_link(Error(errc::protocol_error));
    } else {
      conn.end_exchange();
    }
  }
  link->reading = false;
  if (entries_.empty()) wake_writer();  // to end, and give the connection back
}

Pipeline::Entry Pipeline::pop_front() {
  Entry e(std::move(entries_.front()));
  entries_.pop_front();
  if (e.handler) --live_;
  return e;
}

void Pipeline::fail_link(const Error& error) {
  std::shared_ptr<Link> link = std::move(link_);
  std::vector<Entry> failed;
  for (; link->sent > 0; --link->sent) failed.push_back(pop_front());
  // Pending operations end with operation_aborted; the link, and its pool place, go when
  // the reader has seen so.
  link->conn().close();
  discard_timer_.cancel();
  drop_dead_unsent();
  // The unwritten go out on a fresh connection; with none, the writer ends.
  wake_writer();
  for (Entry& e : failed) {
    if (e.handler) finish(std::move(e), error);
  }
}

void Pipeline::arm_discard_timer() {
  if (discard_armed_) return;
  discard_armed_ = true;
  discard_timer_.expires_after(kDiscardWait);
  // A weak reference: a link given back meanwhile is not held by the timer.
  discard_timer_.async_wait(
      [self = shared_from_this(), weak = std::weak_ptr<Link>(link_)](error_code) {
        self->discard_armed_ = false;
        std::shared_ptr<Link> link = weak.lock();
        if (link && link == self->link_ && self->live_ == 0 && link->sent > 0) {
          self->fail_link(Error(asio::error::timed_out));
        }
      });
}

void Pipeline::finish(Entry e, Result<Reply> result, bool later) {
  // A caller of this thread is resumed here and now: what dispatch would do, without
  // wrapping the call in a function object of its own. (finish runs on the client's
  // thread, so a caller of its io_context is one.)
  auto* own = e.caller.target<asio::io_context::executor_type>();
  if (!later && (!e.caller || (own && own->running_in_this_thread()))) {
    e.slot.clear();  // the caller's slot is free for its next operation
    std::move(e.handler)(std::move(result));
    return;
  }
  auto call = [h = std::move(e.handler), slot = e.slot, r = std::move(result)]() mutable {
    slot.clear();  // the caller's slot is free for its next operation
    std::move(h)(std::move(r));
  };
  // On the caller's executor: inline when this thread runs it (no hop), else queued.
  if (!e.caller) {
    asio::post(ex_, std::move(call));
  } else if (later) {
    asio::post(e.caller, std::move(call));
  } else {
    asio::dispatch(e.caller, std::move(call));
  }
}

void Pipeline::shutdown() {
  closed_ = true;
  std::deque<Entry> aborted;
  aborted.swap(entries_);
  live_ = 0;
  pending_.clear();
  if (link_) {
    link_->conn().close();
    link_.reset();
  }
  wake_pending_ = false;
  handing_out_ = false;
  wake_writer();
  dial_stop_.cancel();
  discard_timer_.cancel();
  for (Entry& e : aborted) {
    if (e.handler) finish(std::move(e), Error(asio::error::operation_aborted), true);
  }
}

}  // namespace platform::redis

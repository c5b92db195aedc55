#include "platform/http/connection_set.h"

#include "platform/http/response_writer.h"

namespace platform::http {

void ConnectionSet::drain() {
  draining_ = true;
  for (Member& m : members_) {
    if (m.state_ == Member::State::waiting) {
      // The connection's coroutine wakes from its read and ends the connection itself, so
      // nothing is closed under an operation of its own.
      m.closed_by_drain_ = true;
      error_code ignored;
      m.socket_.cancel(ignored);
    } else if (m.state_ == Member::State::answering) {
      // A head not sent yet says "Connection: close"; one already sent cannot, and the
      // connection simply closes after the body.
      m.writer_->set_keep_alive(false);
    }
  }
}

void ConnectionSet::close_all() {
  for (Member& m : members_) {
    error_code ignored;
    m.socket_.close(ignored);
  }
}

ConnectionSet::Member::Member(ConnectionSet* set, boost::asio::ip::tcp::socket& socket)
    : set_(set), socket_(socket) {
  if (set_) set_->members_.push_back(*this);
}

ConnectionSet::Member::~Member() {
  if (!set_) return;
  ending();
  unlink();
  set_->connections_.fetch_sub(1);
  if (set_->on_close_) set_->on_close_();
}

void ConnectionSet::Member::waiting() {
  if (state_ == State::answering && set_) set_->requests_.fetch_sub(1, std::memory_order_relaxed);
  state_ = State::waiting;
  writer_ = nullptr;
}

void ConnectionSet::Member::answering(ResponseWriter& writer) {
  if (!set_) return;
  if (state_ != State::answering) set_->requests_.fetch_add(1, std::memory_order_relaxed);
  state_ = State::answering;
  writer_ = &writer;
  // Connections that arrive during a drain (at a listener it opened) are served once.
  if (set_->draining_) writer.set_keep_alive(false);
}

void ConnectionSet::Member::ending() {
  waiting();
  state_ = State::ending;
}

}  // namespace platform::http

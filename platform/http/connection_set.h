// The connections of one listener group on one thread: counted, so any thread can read how
// many are open and how many requests they are answering, and listed on their own thread, so
// that a drain can close the idle ones and have the busy ones close after their reply.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <functional>

namespace platform::http {

class ResponseWriter;

class ConnectionSet {
 public:
  class Member;

  // The set of the connections served on `executor`, which one thread runs.
  explicit ConnectionSet(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Any thread. A connection counts from its accept (count_accepted(), on the accepting
  // thread) to the end of its Member, so none goes unseen while it is on its way to this
  // set's thread.
  void count_accepted() { connections_.fetch_add(1); }
  std::size_t connections() const { return connections_.load(); }
  std::size_t requests() const { return requests_.load(std::memory_order_relaxed); }

  // Called on the set's thread each time a connection has ended and left the count.
  void on_close(std::function<void()> callback) { on_close_ = std::move(callback); }

  // On the set's thread: closes the connections that wait for a request or for the rest of
  // its head; the replies being written and every reply after them close their connection.
  void drain();
  // On the set's thread: closes every connection's socket, busy or not.
  void close_all();

 private:
  using Hook =
      boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

  boost::asio::any_io_executor executor_;
  // Written by the set's thread only (count_accepted() aside), read by any.
  alignas(64) std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> requests_{0};
  std::function<void()> on_close_;
  bool draining_ = false;
  boost::intrusive::list<Member, boost::intrusive::base_hook<Hook>,
                         boost::intrusive::constant_time_size<false>>
      members_;
};

// A connection's entry in its set, for the connection's life, on the set's thread. Without
// a set (a connection served on its own) it does nothing.
class ConnectionSet::Member : public ConnectionSet::Hook {
 public:
  // Takes over the count that count_accepted() began.
  Member(ConnectionSet* set, boost::asio::ip::tcp::socket& socket);
  ~Member();
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  // Waiting for a request, or reading its head: a drain closes it.
  void waiting();
  // Answering a request through `writer`: a drain lets it finish and close afterwards.
  void answering(ResponseWriter& writer);
  // Ending: neither closed nor told anything by a drain any more.
  void ending();
  // A drain closed the connection while it waited.
  bool closed_by_drain() const { return closed_by_drain_; }

 private:
  friend class ConnectionSet;
  enum class State { waiting, answering, ending };

  ConnectionSet* set_;
  boost::asio::ip::tcp::socket& socket_;
  ResponseWriter* writer_ = nullptr;  // while answering
  State state_ = State::waiting;
  bool closed_by_drain_ = false;
};

}  // namespace platform::http

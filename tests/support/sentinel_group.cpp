/*
 * Builds a primary, a replica and three sentinels as child processes and follows the primary's
 * role as it moves between the two servers. The constructor starts them in that order, then polls
 * ready() until the sentinels' views are complete. No role is stored: first_ and second_ keep
 * their places, while primary() and replica() ask the first sentinel at each call. failover() does
 * not wait for the outcome, so a test notes the old port, calls it, and then calls
 * wait_for_switch() with that port.
 */
#include "tests/support/sentinel_group.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/ports.h"
#include "tests/support/process.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// The value of `field` in a flat field/value array (SENTINEL REPLICAS entries), or "".
std::string field(const RedisReply& entry, const std::string& name) {
  // In {"name", "x", "flags", "slave"}, "flags" is found at i = 2 and gives elements[3]. The bound
  // leaves out a last name without a value.
  for (std::size_t i = 0; i + 1 < entry.elements.size(); i += 2) {
    if (entry.elements[i].str == name) return entry.elements[i + 1].str;
  }
  return "";
}

// The port a sentinel names for the master, or 0 (no answer, or none known).
int named_port(int sentinel) {
  // A refused connection, a missing answer and a port that does not parse all end as 0, which
  // wait_for_switch() takes as not switched yet.
  try {
    RedisReply r = redis_command(
        sentinel, {"SENTINEL", "get-master-addr-by-name", SentinelGroup::kMasterName});
    if (r.elements.size() != 2) return 0;
    return std::stoi(r.elements[1].str);
  } catch (const std::exception&) {
    return 0;
  }
}

bool says_master(int port) {
  try {
    RedisReply r = redis_command(port, {"ROLE"});
    return !r.elements.empty() && r.elements[0].str == "master";
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

SentinelGroup::SentinelGroup() {
  char tmpl[] = "/tmp/zenfa-sentinel-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  first_ = std::make_unique<RedisServer>();
  second_ = std::make_unique<RedisServer>(
      std::vector<std::string>{"--replicaof", "127.0.0.1", std::to_string(first_->port())});
  for (std::size_t i = 0; i < 3; ++i) start_sentinel(i, first_->port());
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!ready()) {
    if (Clock::now() > deadline) throw std::runtime_error("sentinels did not get ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

SentinelGroup::~SentinelGroup() {
  // The sentinels go first, so that none of them reacts to the loss of the servers; the folder
  // goes last, once the processes using it have ended.
  for (pid_t pid : pids_) {
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  first_.reset();
  second_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void SentinelGroup::start_sentinel(std::size_t i, int primary_port) {
  int port = free_port();
  std::string conf = dir_ + "/sentinel-" + std::to_string(i) + ".conf";
  {
    std::ofstream out(conf);
    // The 2 that ends the monitor line is the quorum: two sentinels must agree that the primary is
    // down. One sentinel takes it for down after 1000 ms without a valid reply.
    out << "port " << port << "\nbind 127.0.0.1\ndaemonize no\n"
        << "dir " << dir_ << "\nlogfile " << dir_ << "/sentinel-" << i << ".log\n"
        << "sentinel monitor " << kMasterName << " 127.0.0.1 " << primary_port << " 2\n"
        << "sentinel down-after-milliseconds " << kMasterName << " 1000\n"
        << "sentinel failover-timeout " << kMasterName << " 3000\n"
        << "sentinel parallel-syncs " << kMasterName << " 1\n";
  }
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    close_inherited_descriptors();
    ::execlp("redis-sentinel", "redis-sentinel", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pids_.push_back(pid);
  ports_.push_back(port);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    // An error reply will do as well, since it shows that the sentinel listens; redis_command
    // throws when it cannot connect.
    try {
      redis_command(port, {"PING"});
      return;
    } catch (const std::exception&) {
    }
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      pids_.pop_back();
      throw std::runtime_error("redis-sentinel exited at start; is it installed?");
    }
    if (Clock::now() > deadline) throw std::runtime_error("redis-sentinel did not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool SentinelGroup::ready() const {
  for (int port : ports_) {
    try {
      RedisReply others = redis_command(port, {"SENTINEL", "SENTINELS", kMasterName});
      RedisReply replicas = redis_command(port, {"SENTINEL", "REPLICAS", kMasterName});
      // A sentinel leaves itself out of its list, so with three ports each must name 2 others. The
      // flags must be exactly "slave": a further flag, as in "slave,disconnected", means the
      // replica is not usable yet.
      if (others.elements.size() != ports_.size() - 1 || replicas.elements.size() != 1 ||
          field(replicas.elements[0], "flags") != "slave" ||
          field(replicas.elements[0], "master-link-status") != "ok") {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

std::string SentinelGroup::sentinels() const {
  std::string out;
  for (int port : ports_) out += (out.empty() ? "" : ",") + ("127.0.0.1:" + std::to_string(port));
  return out;
}

int SentinelGroup::primary_port() const { return named_port(ports_.front()); }

// An answer other than second_'s port, 0 included, selects first_.
RedisServer& SentinelGroup::primary() {
  return primary_port() == second_->port() ? *second_ : *first_;
}

// Asks the sentinel anew, so a switch between the two calls can make primary() and replica()
// return the same server.
RedisServer& SentinelGroup::replica() {
  return primary_port() == second_->port() ? *first_ : *second_;
}

void SentinelGroup::failover() {
  RedisReply r = redis_command(ports_.front(), {"SENTINEL", "FAILOVER", kMasterName});
  // Success means that the request was accepted, not that the switch is done; a refusal, such as
  // for want of a usable replica, throws.
  if (r.type == RedisReply::Type::Error) throw std::runtime_error("SENTINEL FAILOVER: " + r.str);
}

bool SentinelGroup::wait_for_switch(int old_port, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    bool switched = true;
    int named = 0;
    for (int port : ports_) {
      int p = named_port(port);
      // Sentinels can learn of the switch at different times. With old_port 7001, the answers
      // 7002, 7001, 7002 fail at the second; 7002 from all three passes.
      if (p == 0 || p == old_port || (named != 0 && p != named)) switched = false;
      named = p;
    }
    if (switched && says_master(named)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace testing_support

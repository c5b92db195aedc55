// A store watched by Redis Sentinel on loopback: a primary, one replica and three sentinels
// (redis-server and redis-sentinel processes with their files in a temporary folder), set to
// fail over within seconds. Everything is stopped when the group goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/redis_server.h"

namespace testing_support {

class SentinelGroup {
 public:
  static constexpr const char* kMasterName = "zenfa-store";

  // Returns once every sentinel knows the other two and the replica, so that a failover
  // can be elected and has a replica to promote.
  SentinelGroup();
  ~SentinelGroup();
  SentinelGroup(const SentinelGroup&) = delete;
  SentinelGroup& operator=(const SentinelGroup&) = delete;

  // "127.0.0.1:a,127.0.0.1:b,127.0.0.1:c", as REDIS_SENTINELS takes it.
  std::string sentinels() const;
  const std::vector<int>& sentinel_ports() const { return ports_; }

  // The primary as the first sentinel names it, and the server listening there.
  int primary_port() const;
  RedisServer& primary();
  // The server that is not primary().
  RedisServer& replica();

  // Asks the first sentinel for a failover (SENTINEL FAILOVER), without waiting for it.
  void failover();
  // Waits until every sentinel names a primary other than the one on `old_port` and that
  // server says it is a master; false when that does not happen within `limit`.
  bool wait_for_switch(int old_port, std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  void start_sentinel(std::size_t i, int primary_port);
  bool ready() const;

  std::string dir_;
  std::unique_ptr<RedisServer> first_;   // the primary at first
  std::unique_ptr<RedisServer> second_;  // its replica at first
  std::vector<int> ports_;
  std::vector<pid_t> pids_;
};

}  // namespace testing_support

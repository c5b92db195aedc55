// A suite's tests against one redis-server, started once for the suite and emptied
// before each test.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/redis/config.h"
#include "tests/support/redis_server.h"

namespace platform::redis {

class SharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing_support::RedisServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->run({"FLUSHALL"}); }

  Config config() const {
    Config c;
    c.address = server_->address();
    return c;
  }

  static inline testing_support::RedisServer* server_ = nullptr;
  boost::asio::io_context io_;
};

}  // namespace platform::redis

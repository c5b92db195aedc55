// The soak's traffic driver: a fixed number of client connections sending a weighted mix of
// every kind of request the gateway handles, counting the outcomes by kind and by status.
#pragma once

#include <chrono>
#include <string>

namespace soak {

struct DriverOptions {
  unsigned short port = 0;  // the gateway's, on 127.0.0.1
  std::string token;        // the valid bearer token
  int connections = 16;     // concurrent clients, each with its own keep-alive connection
  double rate = 0;          // requests per second over all clients; 0 for as fast as replies come
  std::chrono::seconds max_duration{660};  // stops by itself after this at the latest
};

// Sends traffic until SIGTERM, SIGINT or the maximum duration, then prints the counts by
// kind and by status and returns 0. SIGUSR1 pauses: no new requests start, and once none
// is in flight the line "paused <counts so far>" is printed. SIGUSR2 resumes.
int drive(const DriverOptions& options);

}  // namespace soak

// A TCP proxy on 127.0.0.1 in front of a server, for faults of the way between: replies
// that come late, that stop coming, or connections cut in the middle of a reply. Runs on
// a thread of its own; its mode can be switched at any time and holds for every
// connection, open or new.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace testing_support {

class TcpProxy {
 public:
  // Forwards to `target_port` on 127.0.0.1; starts in pass-through mode.
  explicit TcpProxy(int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Both ways as the bytes come; bytes that a stall held go on now.
  void pass();
  // Each piece of a reply (server to client) waits `pause` before it goes on.
  void delay(std::chrono::milliseconds pause);
  // Server-to-client bytes are held until the mode changes; the other way still flows.
  void stall();
  // The next `connections` connections that carry a reply forward only the first half
  // of it and are then closed on both sides; then pass-through again.
  void cut(int connections);

  // Connections accepted, ever.
  int accepted() const;
  // Connections that the client side ended (a time-out on its side closes them).
  int closed_by_client() const;
  // Connections cut so far.
  int cuts() const;
  // Server-to-client pieces that waited (delay) or were held (stall) before going on.
  int held() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace testing_support

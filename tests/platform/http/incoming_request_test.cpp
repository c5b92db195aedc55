// The client's host as the forwarding headers name it: split from the remote address once,
// or given by the server that split it for the whole connection.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/incoming_request.h"

namespace {
using platform::http::Body;
using platform::http::Context;
using platform::http::IncomingRequest;

// Builds requests directly, without a server, and checks the host they report for the client. The
// host is either derived from the remote address, or set by the caller, in which case it replaces
// the derived one.
IncomingRequest request_from(const std::string& remote, Context& ctx) {
  return IncomingRequest(IncomingRequest::Head(), *platform::url::parse_request_uri("/"), remote,
                         Body(), ctx);
}

TEST(IncomingRequest, RemoteHostIsTheAddressWithoutItsPort) {
  struct Case {
    std::string remote;
    std::optional<std::string_view> host;
  } cases[] = {
      {"127.0.0.1:51234", "127.0.0.1"},
      {"[::1]:5", "::1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"", std::nullopt},
      {"no port", std::nullopt},
  };
  for (const Case& c : cases) {
    Context ctx;
    IncomingRequest req = request_from(c.remote, ctx);
    EXPECT_EQ(req.remote_host(), c.host) << c.remote;
    // The second call must give the same answer as the first, also when there is no host.
    EXPECT_EQ(req.remote_host(), c.host) << c.remote << ", asked again";
  }
}

TEST(IncomingRequest, AHostTheServerGaveIsTakenAsItIs) {
  Context ctx;
  IncomingRequest req = request_from("10.0.0.1:80", ctx);
  const std::string connection_host = "10.0.0.1";
  req.set_remote_host(connection_host);
  ASSERT_TRUE(req.remote_host());
  // Compares pointers, not text: the request keeps a view of the caller's string, which must
  // therefore outlive its use.
  EXPECT_EQ(req.remote_host()->data(), connection_host.data());
  // An explicit nullopt stands, although the remote address would split into a host.
  req.set_remote_host(std::nullopt);
  EXPECT_EQ(req.remote_host(), std::nullopt);
}

}  // namespace

// Free loopback TCP ports for servers that tests start.
#pragma once

namespace testing_support {

// A port on 127.0.0.1 that nothing listens on at the time of the call.
int free_port();

}  // namespace testing_support

// Where the gateway reaches its own listener, for the requests it sends to itself (the
// write-back of a component assignment).
#pragma once

#include <string>

namespace zenfa {

// "host:port" of our listener: ZENFA_LISTEN, with 127.0.0.1 for a listener on every
// address; after use_own_address(), the address given there. Any thread.
std::string own_address();

// From now on, own_address() is `address`: a drain's listener of its own, the main one being
// closed. The first call wins; any thread.
void use_own_address(std::string address);

}  // namespace zenfa

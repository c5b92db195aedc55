// Hop-by-hop headers: they describe one connection and must not be forwarded by a proxy.
#pragma once

#include "platform/http/fields.h"

namespace platform::http {

// Removes every header named in "Connection", then "Connection", "Proxy-Connection",
// "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailer",
// "Transfer-Encoding" and "Upgrade".
void remove_hop_by_hop(Fields& header);

}  // namespace platform::http

// Mirroring the websites of a server reply into the store, shared by the server routes and
// the detach route.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "internal/zenfa/model/server.h"
#include "platform/error/error.h"

namespace zenfa {

// Saves every website of server as a new ODS record at the next version of the stored one
// (version 0 when none can be loaded), in list order; the first failing save ends it with
// that save's error, leaving the websites before it saved.
boost::asio::awaitable<platform::Error> processServerResponse(const model::Server& server);

}  // namespace zenfa

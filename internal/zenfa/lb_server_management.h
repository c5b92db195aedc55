// Mirroring the websites of a server reply into the store, shared by the server routes and
// the detach route.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "internal/zenfa/model/server.h"
#include "platform/error/error.h"

namespace zenfa {

// "upstream reply holds a website without a domain": such a reply cannot be mirrored, since
// the domain names the stored record.
platform::Error NamelessWebsiteError();

// Saves every website of server as a new ODS record at the next version of the stored one
// (version 0 when none can be loaded), in list order; the first failing save (or nameless
// website) ends it with that error, leaving the websites before it saved.
boost::asio::awaitable<platform::Error> processServerResponse(const model::Server& server);

}  // namespace zenfa

// Mirroring the websites of a server reply into the store, shared by the server routes and
// the detach route.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "internal/zenfa/model/server.h"
#include "platform/error/error.h"
#include "platform/http/context.h"
#include "platform/redis/client.h"

namespace zenfa {

// "upstream reply holds a website without a domain": such a reply cannot be mirrored, since
// the domain names the stored record.
platform::Error nameless_website_error();

// Saves every website of server as a new ODS record at the next version of the stored one
// (version 0 when none can be loaded), in list order; the first failing save (or nameless
// website) ends it with that error, leaving the websites before it saved.
boost::asio::awaitable<platform::Error> processServerResponse(const model::Server& server,
                                                              platform::redis::Client& store);

// The checks on a server's Ip list (validate_upstream_addresses); an absent server passes.
boost::asio::awaitable<platform::Error> validateServer(platform::http::Context& ctx,
                                                       const model::Server* server,
                                                       platform::redis::Client& store);

}  // namespace zenfa

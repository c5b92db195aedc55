// The website routes that create, edit and delete websites (AddWebsite, EditWebsite,
// DeleteWebsite). A website's load-balancer settings live only in the store: they are
// withheld from the upstream, and once the upstream has accepted a change the website is
// mirrored into the store with the settings the client sent (or those already stored). A
// deletion removes the stored record and tells the frontend nodes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "internal/zenfa/model/payload_website.h"
#include "platform/error/error.h"
#include "platform/http/context.h"
#include "platform/redis/client.h"

namespace zenfa {

// The checks on a website payload's Ip list (validate_upstream_addresses); an absent
// payload passes.
boost::asio::awaitable<platform::Error> validateWebsitePayload(platform::http::Context& ctx,
                                                               const PayloadWebsite* website,
                                                               platform::redis::Client& store);

}  // namespace zenfa

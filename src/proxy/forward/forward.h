// Forwarding: one client request relayed to a target over a new upstream
// connection, and the target's answer relayed back.
#pragma once

#include "proxy/exchange.h"
#include "proxy/target.h"
#include "util/result.h"


namespace tarnwell::proxy {

// Returns when the answer has been relayed (or cut), and for an upgrade when
// the tunnel has ended. Failures before the answer's head reach the client
// as 502 with one "http: proxy error: " line; a target that is an error
// (one that did not parse) is such a failure. `target` is read, not copied:
// it must outlive the returned awaitable.
asio::awaitable<void> forwardRequest(const Request& req, BodySource& body, ResponseSink& sink,
                                     const util::Result<Target>& target);

}  // namespace tarnwell::proxy

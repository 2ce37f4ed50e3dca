// Forwarding: one client request relayed to a target URL over a new
// upstream connection, and the target's answer relayed back.
#pragma once

#include "proxy/exchange.h"

#include <string>

namespace tarnwell::proxy {

// Returns when the answer has been relayed (or cut), and for an upgrade when
// the tunnel has ended. Failures before the answer's head reach the client
// as 502 with one "http: proxy error: %v" line.
asio::awaitable<void> forwardRequest(const Request& req, BodySource& body, ResponseSink& sink, std::string target);

}  // namespace tarnwell::proxy

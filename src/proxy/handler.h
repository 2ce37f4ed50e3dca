// The request handler both listeners run for every request.
#pragma once

#include "proxy/exchange.h"

namespace tarnwell::proxy {

asio::awaitable<void> handleRequest(const Request& req, BodySource& body, ResponseSink& sink);

// The handler as the front ends take it; it holds no state of its own.
Handler proxyHandler();

}  // namespace tarnwell::proxy

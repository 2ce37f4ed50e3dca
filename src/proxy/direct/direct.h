// Direct mode: a request whose host no rule names goes to the host's real
// address, found through the fixed public resolver, on the port of the
// listener it came in on.
#pragma once

#include "proxy/direct/resolver.h"
#include "proxy/exchange.h"

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::proxy {

// The target for `host`, or nullopt once the 503 answer has been written.
// The lookup runs to its end even when the client has gone.
asio::awaitable<std::optional<std::string>> handleDirect(const Request& req, ResponseSink& sink, std::string host);
// The same with the resolver's server and files given.
asio::awaitable<std::optional<std::string>> handleDirect(const Request& req, ResponseSink& sink, std::string host,
                                                         ResolverSettings settings);

// "https://ADDR:443" or "http://ADDR:80", an IPv6 address in brackets;
// nullopt for an address with a zone, which no target URL here can carry.
std::optional<std::string> directTarget(std::string_view addr, bool tls);

}  // namespace tarnwell::proxy

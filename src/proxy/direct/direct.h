// Direct mode: a request whose host no rule names goes to the host's real
// address, found through the fixed public resolver, on the port of the
// listener it came in on.
#pragma once

#include "proxy/direct/resolver.h"
#include "proxy/exchange.h"
#include "proxy/target.h"

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::proxy {

// The target for `host`, or nullopt once the 503 answer has been written.
// The lookup runs to its end even when the client has gone.
asio::awaitable<std::optional<Target>> handleDirect(const Request& req, ResponseSink& sink, std::string host);
// The same with the resolver's server and files given.
asio::awaitable<std::optional<Target>> handleDirect(const Request& req, ResponseSink& sink, std::string host,
                                                    ResolverSettings settings);

// The target at `addr`, an address of the client's `host`, on the port of
// the listener the client came in on: 443 with TLS, whose certificate must
// then lead to a trusted authority and name `host` (a name, or an address
// literal), and whose handshake carries `host` when it is a name; else 80.
// Nullopt for an address with a zone, which could name a host on any link.
std::optional<Target> directTarget(std::string_view addr, bool tls, std::string_view host);

// "https://ADDR:443" or "http://ADDR:80", an IPv6 address in brackets: the
// target as the DIRECT line shows it.
std::string directTargetText(const Target& target);

}  // namespace tarnwell::proxy

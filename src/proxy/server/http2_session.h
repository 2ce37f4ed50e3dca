// HTTP/2 served on one client connection: every stream runs the handler as
// a coroutine of its own.
#pragma once

#include "proxy/exchange.h"
#include "proxy/server/client_transport.h"

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace tarnwell::proxy {

// After a handshake that agreed on "h2". A connection whose TLS falls short
// of RFC 7540 9.2 gets GOAWAY with INADEQUATE_SECURITY and nothing else.
// Returns when the connection has ended, or has fallen idle: it then waits
// without a coroutine (ClientInput::park), and serves on in one of its own
// when the client sends more.
asio::awaitable<void> serveHttp2(ClientTransport transport, Handler handler, std::string remoteAddr);

// The same session over an unencrypted stream (HTTP/2 with prior knowledge):
// lets tests drive the session without TLS. No listener serves it.
asio::awaitable<void> serveHttp2Cleartext(asio::ip::tcp::socket socket, Handler handler,
                                          std::string remoteAddr);

}  // namespace tarnwell::proxy

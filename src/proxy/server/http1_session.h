// HTTP/1.0 and HTTP/1.1 served on one client connection, plain or TLS.
#pragma once

#include "proxy/exchange.h"
#include "proxy/server/client_transport.h"

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace tarnwell::proxy {

// A plain connection of the port-80 listener.
asio::awaitable<void> serveHttp1(asio::ip::tcp::socket socket, Handler handler);
// A TLS connection after its handshake agreed on HTTP/1.1 (or nothing).
asio::awaitable<void> serveHttp1(ClientTransport transport, Handler handler, std::string remoteAddr);

}  // namespace tarnwell::proxy

// HTTP/1.0 and HTTP/1.1 served on one client connection, plain or TLS.
#pragma once

#include "proxy/exchange.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace tarnwell::proxy {

asio::awaitable<void> serveHttp1(asio::ip::tcp::socket socket, Handler handler);
asio::awaitable<void> serveHttp1Tls(asio::ssl::stream<asio::ip::tcp::socket> stream, Handler handler);

}  // namespace tarnwell::proxy

// The TLS side of port 443: the server context, the first-bytes check that
// answers a plain HTTP request with a fixed 400, the handshake and the choice
// between HTTP/2 and HTTP/1.1 by ALPN.
#pragma once

#include "proxy/exchange.h"
#include "proxy/server/listener.h"
#include "util/cert.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <string>
#include <string_view>

namespace tarnwell::proxy {

// TLS 1.2 and 1.3 with the chain and key of `pair`; ALPN offers "h2", then
// "http/1.1"; no client certificates.
util::Result<asio::ssl::context> makeServerContext(const util::CertPair& pair);

// What the first bytes on a TLS port are: a TLS record, a plain HTTP request
// line ("GET ", "OPTIONS " ...), or too few bytes to tell.
enum class FirstBytes { Tls, PlainHttp, NeedMore };
FirstBytes classifyFirstBytes(std::string_view bytes);

// Serves one accepted connection of the TLS listener to its end. A
// handshake that would take the handshakes in progress past their budget
// is refused: the connection closes before any of it.
asio::awaitable<void> serveTlsConnection(asio::ip::tcp::socket socket, asio::ssl::context& ctx, Handler handler);

}  // namespace tarnwell::proxy

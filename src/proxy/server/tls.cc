#include "proxy/server/tls.h"

#include "proxy/server/http1_session.h"
#include "proxy/server/http2_session.h"
#include "util/log.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>

#include <array>
#include <cstring>

namespace tarnwell::proxy {
namespace {

using asio::ip::tcp;
namespace ssl = asio::ssl;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kPlainHttpAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// Our order of preference, not the client's.
int onAlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  for (std::string_view want : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      if (i + 1 + len > inlen) break;
      if (len == want.size() && std::memcmp(in + i + 1, want.data(), len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

util::Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return util::Error(std::string(what) + ": " + (reason ? reason : "unknown error"));
}

std::string handshakeErrorText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "EOF";
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return reason;
  }
  return ec.message();
}

void logHandshakeError(const std::string& remote, const boost::system::error_code& ec) {
  util::logf("http: TLS handshake error from %s: %s", remote.c_str(), handshakeErrorText(ec).c_str());
}

// The fixed answer to a plain request, unencrypted. What the client has
// already sent is read first, so closing does not reset the connection
// before the answer is read.
asio::awaitable<void> refusePlainHttp(tcp::socket& socket) {
  co_await asio::async_write(socket, asio::buffer(kPlainHttpAnswer.data(), kPlainHttpAnswer.size()), tuple);
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 4096> sink;
  for (int i = 0; i < 16 && !ec && socket.available(ec) > 0; ++i) socket.read_some(asio::buffer(sink), ec);
  socket.close(ec);
}

}  // namespace

util::Result<ssl::context> makeServerContext(const util::CertPair& pair) {
  if (pair.Chain.empty() || !pair.Key) return util::Error("tls: no certificate or key");
  ssl::context ctx(ssl::context::tls_server);
  SSL_CTX* c = ctx.native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // Server preference keeps the AEAD suites first, so an h2 client that also
  // offers older suites still gets one HTTP/2 accepts.
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_use_certificate(c, pair.Chain.front().get()) != 1) return opensslError("tls: certificate");
  for (std::size_t i = 1; i < pair.Chain.size(); ++i)
    if (SSL_CTX_add1_chain_cert(c, pair.Chain[i].get()) != 1) return opensslError("tls: certificate chain");
  if (SSL_CTX_use_PrivateKey(c, pair.Key.get()) != 1) return opensslError("tls: private key");
  if (SSL_CTX_check_private_key(c) != 1) return opensslError("tls: private key");
  SSL_CTX_set_alpn_select_cb(c, onAlpnSelect, nullptr);
  return ctx;
}

FirstBytes classifyFirstBytes(std::string_view bytes) {
  if (bytes.empty()) return FirstBytes::NeedMore;
  if (static_cast<unsigned char>(bytes[0]) == 0x16) return FirstBytes::Tls;
  // A method token of up to seven capitals and a space.
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) {
    char c = bytes[i];
    if (c == ' ' && i > 0) return FirstBytes::PlainHttp;
    if (c < 'A' || c > 'Z') return FirstBytes::Tls;
  }
  return bytes.size() < 8 ? FirstBytes::NeedMore : FirstBytes::Tls;
}

asio::awaitable<void> serveTlsConnection(tcp::socket socket, ssl::context& ctx, Handler handler) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  std::string remote = ec ? std::string("unknown") : formatRemote(ep);
  socket.set_option(tcp::no_delay(true), ec);

  // The bytes read to tell TLS from plain HTTP are handed to the handshake.
  std::array<char, 8> first;
  std::size_t have = 0;
  FirstBytes kind = FirstBytes::NeedMore;
  while (kind == FirstBytes::NeedMore) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(first.data() + have, first.size() - have), tuple);
    if (rec) {
      logHandshakeError(remote, rec);
      co_return;
    }
    have += n;
    kind = classifyFirstBytes(std::string_view(first.data(), have));
  }
  if (kind == FirstBytes::PlainHttp) {
    co_await refusePlainHttp(socket);
    co_return;
  }

  ssl::stream<tcp::socket> stream(std::move(socket), ctx);
  auto [hec, usedBytes] =
      co_await stream.async_handshake(ssl::stream_base::server, asio::buffer(first.data(), have), tuple);
  (void)usedBytes;
  if (hec) {
    logHandshakeError(remote, hec);
    co_return;
  }
  const unsigned char* proto = nullptr;
  unsigned int protoLen = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &protoLen);
  if (protoLen == 2 && std::memcmp(proto, "h2", 2) == 0)
    co_await serveHttp2(std::move(stream), std::move(handler), std::move(remote));
  else
    co_await serveHttp1Tls(std::move(stream), std::move(handler));
}

}  // namespace tarnwell::proxy

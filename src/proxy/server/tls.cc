#include "proxy/server/tls.h"

#include "proxy/server/budget.h"
#include "proxy/server/client_transport.h"
#include "proxy/server/http1_session.h"
#include "proxy/server/http2_session.h"
#include "proxy/server/tls_transport.h"
#include "util/async.h"
#include "util/log.h"

#include <openssl/err.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tarnwell::proxy {
namespace {

using asio::ip::tcp;
namespace ssl = asio::ssl;
using util::kAwait;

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

void logHandshakeError(const std::string& remote, std::string_view why) {
  util::logf("http: TLS handshake error from %s: %.*s", remote.c_str(), int(why.size()), why.data());
}

// Refused handshakes come in floods: one line at most every ten seconds
// says how many were refused since the last.
void logRefusedHandshake() {
  static std::atomic<std::int64_t> lastLogged{-3600};
  static std::atomic<std::uint64_t> refused{0};
  ++refused;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = lastLogged.load();
  if (now - last < 10 || !lastLogged.compare_exchange_strong(last, now)) return;
  util::logf("http: TLS handshakes refused: %llu, too many in progress at once",
             static_cast<unsigned long long>(refused.exchange(0)));
}

// One handshake's share of the budget of handshakes in progress.
class HandshakeSlot {
 public:
  HandshakeSlot() : held_(handshakePool().take(kHandshakeBytes)) {}
  ~HandshakeSlot() {
    if (held_) handshakePool().give(kHandshakeBytes);
  }
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// A TLS record's header: type, version, length.
constexpr std::size_t kRecordHeader = 5;
// The largest record a ClientHello may come in.
constexpr std::size_t kMaxRecord = kRecordHeader + 16384 + 256;

// Reads away what has arrived (at most the one record looked at).
void discardQueued(tcp::socket& socket) {
  std::array<char, kMaxRecord> sink;
  while (::recv(socket.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

bool peerHungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Waits, holding nothing but the socket, until the bytes tell a plain
// request line from TLS and, for TLS, until the client's first record has
// arrived whole: OpenSSL would otherwise hold its buffers and handshake
// state (some 50 KB) for as long as a client takes to send its hello. The
// bytes are only looked at; the handshake reads them itself. Each arrival
// costs a look at eight bytes and the count of what is queued, whatever
// the hello's size.
asio::awaitable<FirstBytes> awaitFirstRecord(tcp::socket& socket, std::string& failure) {
  std::array<unsigned char, 8> first;
  int seen = -1;  // bytes queued at the last look
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), first.data(), first.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
      failure = "EOF";
      co_return FirstBytes::NeedMore;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      failure = std::system_category().message(errno);
      co_return FirstBytes::NeedMore;
    }
    if (n > 0) {
      std::string_view bytes(reinterpret_cast<const char*>(first.data()), std::size_t(n));
      FirstBytes kind = classifyFirstBytes(bytes);
      if (kind == FirstBytes::PlainHttp) co_return kind;
      // Not a handshake record at all: the handshake refuses it at once.
      if (kind == FirstBytes::Tls && first[0] != 0x16) co_return kind;
      int queued = 0;
      if (::ioctl(socket.native_handle(), FIONREAD, &queued) != 0) co_return FirstBytes::Tls;
      if (std::size_t(n) >= kRecordHeader) {
        std::size_t need = kRecordHeader + (std::size_t(first[3]) << 8 | first[4]);
        if (need > kMaxRecord || std::size_t(queued) >= need) co_return FirstBytes::Tls;
      }
      // Woken with nothing new queued: the end of the stream behind the
      // bytes already there, which only the socket's hang-up flags show.
      if (queued == seen && peerHungUp(socket.native_handle())) {
        failure = "EOF";
        co_return FirstBytes::NeedMore;
      }
      seen = queued;
    }
    // Only new bytes (or the stream's end) wake this wait: the ones looked
    // at are still there, and the socket is registered edge-triggered.
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kAwait);
    if (ec) {
      failure = ec.message();
      co_return FirstBytes::NeedMore;
    }
  }
}

// Runs the handshake to its end; false (and logged) when it fails.
asio::awaitable<bool> handshake(tcp::socket& socket, TlsSession& tls, const std::string& remote) {
  for (;;) {
    TlsStep step = tls.handshake();
    if (step == TlsStep::Done) co_return true;
    if (step == TlsStep::Closed || step == TlsStep::Failed) {
      logHandshakeError(remote, tls.failure());
      co_return false;
    }
    auto [ec] = co_await socket.async_wait(step == TlsStep::WantRead ? tcp::socket::wait_read : tcp::socket::wait_write,
                                           kAwait);
    if (ec) {
      logHandshakeError(remote, ec.message());
      co_return false;
    }
  }
}

// The fixed answer to a plain request, unencrypted. What the client has
// already sent is read first, so closing does not reset the connection
// before the answer is read.
asio::awaitable<void> refusePlainHttp(tcp::socket& socket) {
  ClientTransport plain(std::move(socket));
  auto sent = co_await plain.writeAll(asio::buffer(kPlainHttpAnswer.data(), kPlainHttpAnswer.size()));
  (void)sent;
  tcp::socket& s = plain.socket();
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 4096> sink;
  for (int i = 0; i < 16 && !ec && s.available(ec) > 0; ++i) s.read_some(asio::buffer(sink), ec);
  s.close(ec);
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
  prepareServerContext(c);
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
  // OpenSSL reads and writes the socket itself: it must never block.
  socket.non_blocking(true, ec);

  std::string failure;
  FirstBytes kind = co_await awaitFirstRecord(socket, failure);
  if (kind == FirstBytes::NeedMore) {
    logHandshakeError(remote, failure);
    co_return;
  }
  if (kind == FirstBytes::PlainHttp) {
    co_await refusePlainHttp(socket);
    co_return;
  }

  TlsSession tls;
  {
    HandshakeSlot slot;
    if (!slot.held()) {
      // Closed cleanly: the hello read away first, so the client sees the
      // end of the stream rather than a reset.
      logRefusedHandshake();
      discardQueued(socket);
      co_return;
    }
    tls = TlsSession::accept(ctx.native_handle(), socket.native_handle());
    if (!tls) co_return;
    bool done = co_await handshake(socket, tls, remote);
    if (!done) co_return;
  }
  bool h2 = tls.agreedHttp2();
  ClientTransport transport(std::move(socket), std::move(tls));
  if (h2) co_await serveHttp2(std::move(transport), std::move(handler), std::move(remote));
  else co_await serveHttp1(std::move(transport), std::move(handler), std::move(remote));
}

}  // namespace tarnwell::proxy

// The client's TLS after the handshake, against OpenSSL as the client: the
// server's session is the one the port-443 listener makes; the client's
// bytes pass through memory, where the test can read and change them.
#include "proxy/server/tls.h"
#include "proxy/server/tls_transport.h"

#include "../../support/test_cert.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwell::proxy {
namespace {

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Server: a TlsSession on one end of a socket pair. Client: OpenSSL on
// memory BIOs; `shuttle` moves its bytes to and from the pair's other end.
class TlsLink {
 public:
  explicit TlsLink(std::string suites = {}, int maxVersion = TLS1_3_VERSION)
      : server_(makeServerContext(test_support::makeTestCertPair("example.lan")).value()) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    serverFd_ = fds[0];
    wire_ = fds[1];
    // As the listener leaves it: OpenSSL's calls must never wait.
    ::fcntl(serverFd_, F_SETFL, ::fcntl(serverFd_, F_GETFL) | O_NONBLOCK);
    session_ = TlsSession::accept(server_.native_handle(), serverFd_);
    clientCtx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(clientCtx_, maxVersion);
    if (!suites.empty()) SSL_CTX_set_ciphersuites(clientCtx_, suites.c_str());
    SSL_CTX_set_msg_callback(clientCtx_, &TlsLink::onClientMessage);
    client_ = SSL_new(clientCtx_);
    SSL_set_ex_data(client_, 0, this);
    toClient_ = BIO_new(BIO_s_mem());
    fromClient_ = BIO_new(BIO_s_mem());
    SSL_set_bio(client_, toClient_, fromClient_);
    SSL_set_connect_state(client_);
  }
  ~TlsLink() {
    SSL_free(client_);
    SSL_CTX_free(clientCtx_);
    ::close(serverFd_);
    ::close(wire_);
  }

  // Bytes the client wrote go to the server's socket, bytes the server
  // sent go to the client.
  void shuttle() {
    char buf[16384];
    int n;
    while ((n = BIO_read(fromClient_, buf, sizeof buf)) > 0) sendWire(std::string(buf, std::size_t(n)));
    ssize_t got;
    while ((got = ::recv(wire_, buf, sizeof buf, MSG_DONTWAIT)) > 0) BIO_write(toClient_, buf, int(got));
  }
  // What the client wrote and has not been shuttled, taken for the test.
  std::string takeClientBytes() {
    std::string out;
    char buf[16384];
    int n;
    while ((n = BIO_read(fromClient_, buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
    return out;
  }
  void sendWire(const std::string& bytes) {
    ASSERT_EQ(::send(wire_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  }

  bool handshake() {
    bool serverDone = false, clientDone = false;
    for (int i = 0; i < 50 && !(serverDone && clientDone); ++i) {
      if (!clientDone) {
        int r = SSL_do_handshake(client_);
        clientDone = r == 1;
        if (r != 1 && SSL_get_error(client_, r) != SSL_ERROR_WANT_READ) return false;
      }
      shuttle();
      if (!serverDone) {
        TlsStep step = session_.handshake();
        serverDone = step == TlsStep::Done;
        if (step == TlsStep::Closed || step == TlsStep::Failed) return false;
      }
      shuttle();
    }
    // The client takes the server's session tickets with its first read.
    char none;
    SSL_read(client_, &none, 0);
    ERR_clear_error();
    return serverDone && clientDone;
  }

  // Client to server: `data` written in pieces, read by the server in
  // pieces of `readSize`, with the server resting now and then.
  std::string clientToServer(const std::string& data, std::size_t readSize) {
    std::string got;
    std::size_t at = 0;
    std::vector<char> buf(readSize);
    for (int round = 0; round < 100000 && got.size() < data.size(); ++round) {
      if (at < data.size()) {
        std::size_t piece = std::min<std::size_t>(7000 + round % 5000, data.size() - at);
        int w = SSL_write(client_, data.data() + at, int(piece));
        if (w > 0) at += std::size_t(w);
      }
      shuttle();
      for (;;) {
        std::size_t moved = 0;
        TlsStep step = session_.read(buf.data(), buf.size(), moved);
        if (step != TlsStep::Done) {
          EXPECT_EQ(step, TlsStep::WantRead) << session_.failure();
          if (step != TlsStep::WantRead) return got;
          break;
        }
        got.append(buf.data(), moved);
      }
      if (round % 7 == 0) session_.rest();
    }
    return got;
  }

  // Server to client: written as the socket takes it, the same bytes
  // offered again after a full socket.
  std::string serverToClient(const std::string& data) {
    std::string got;
    std::size_t at = 0;
    char buf[16384];
    for (int round = 0; round < 100000 && got.size() < data.size(); ++round) {
      while (at < data.size()) {
        std::size_t moved = 0;
        TlsStep step = session_.write(data.data() + at, data.size() - at, moved);
        if (step == TlsStep::WantWrite) break;
        EXPECT_EQ(step, TlsStep::Done) << session_.failure();
        if (step != TlsStep::Done) return got;
        at += moved;
      }
      shuttle();
      int n;
      while ((n = SSL_read(client_, buf, sizeof buf)) > 0) got.append(buf, std::size_t(n));
      if (round % 5 == 0) session_.rest();
    }
    return got;
  }

  TlsSession& session() { return session_; }
  SSL* client() { return client_; }
  int keyUpdatesSeenByClient() const { return keyUpdates_; }

 private:
  static void onClientMessage(int written, int, int type, const void* buf, std::size_t len, SSL* ssl, void*) {
    auto* self = static_cast<TlsLink*>(SSL_get_ex_data(ssl, 0));
    if (!written && type == SSL3_RT_HANDSHAKE && len > 0 && static_cast<const unsigned char*>(buf)[0] == 24)
      ++self->keyUpdates_;
  }

  asio::ssl::context server_;
  int serverFd_ = -1, wire_ = -1;
  TlsSession session_;
  SSL_CTX* clientCtx_ = nullptr;
  SSL* client_ = nullptr;
  BIO* toClient_ = nullptr;
  BIO* fromClient_ = nullptr;
  int keyUpdates_ = 0;
};

// Every TLS 1.3 suite: OpenSSL's connection object is gone after the
// handshake, and bytes of any size pass both ways whole, through full
// sockets, partial reads and rests between them, padded or not.
TEST(TlsRecords, CarryBytesBothWaysForEverySuite) {
  for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    for (std::size_t padding : {0, 512}) {
      SCOPED_TRACE(std::string(suite) + " padded to " + std::to_string(padding));
      TlsLink link(suite);
      ASSERT_TRUE(link.handshake());
      EXPECT_FALSE(link.session().heldByOpenSsl());
      if (padding) {
        ASSERT_EQ(SSL_set_block_padding(link.client(), padding), 1);
      }
      std::string up = randomBytes(300 * 1024 + 17, 1);
      EXPECT_TRUE(link.clientToServer(up, 1000) == up);
      std::string down = randomBytes(900 * 1024 + 5, 2);
      EXPECT_TRUE(link.serverToClient(down) == down);
      std::string more = randomBytes(40000, 3);
      EXPECT_TRUE(link.clientToServer(more, 64 * 1024) == more);
    }
  }
}

// A TLS 1.2 client stays with OpenSSL, which still carries its bytes.
TEST(TlsRecords, Tls12StaysWithOpenSsl) {
  TlsLink link({}, TLS1_2_VERSION);
  ASSERT_TRUE(link.handshake());
  EXPECT_TRUE(link.session().heldByOpenSsl());
  std::string up = randomBytes(50000, 4), down = randomBytes(70000, 5);
  EXPECT_TRUE(link.clientToServer(up, 4096) == up);
  EXPECT_TRUE(link.serverToClient(down) == down);
}

// The client renews its key, asking for ours too: its next records read,
// and ours go out after a KeyUpdate of our own under the new key.
TEST(TlsRecords, FollowTheClientsKeyUpdates) {
  TlsLink link;
  ASSERT_TRUE(link.handshake());
  for (int round = 1; round <= 2; ++round) {
    ASSERT_EQ(SSL_key_update(link.client(), SSL_KEY_UPDATE_REQUESTED), 1);
    std::string up = randomBytes(20000, 10 + round), down = randomBytes(30000, 20 + round);
    EXPECT_TRUE(link.clientToServer(up, 4096) == up);
    EXPECT_TRUE(link.serverToClient(down) == down);
    EXPECT_EQ(link.keyUpdatesSeenByClient(), round);
  }
  // Not asked for ours: the client's key alone changes.
  ASSERT_EQ(SSL_key_update(link.client(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
  std::string up = randomBytes(5000, 30), down = randomBytes(5000, 31);
  EXPECT_TRUE(link.clientToServer(up, 4096) == up);
  EXPECT_TRUE(link.serverToClient(down) == down);
  EXPECT_EQ(link.keyUpdatesSeenByClient(), 2);
}

// Records that carry no application bytes, one after another, are cut off
// past a bound, so that a stream of them cannot hold the thread; a few are
// passed over and the data behind them read.
TEST(TlsRecords, EndlessRecordsWithoutDataEndTheConnection) {
  for (int updates : {5, 40}) {
    SCOPED_TRACE(updates);
    TlsLink link;
    ASSERT_TRUE(link.handshake());
    for (int i = 0; i < updates; ++i) {
      ASSERT_EQ(SSL_key_update(link.client(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
      ASSERT_EQ(SSL_do_handshake(link.client()), 1);
    }
    ASSERT_EQ(SSL_write(link.client(), "data", 4), 4);
    link.shuttle();
    char buf[16];
    std::size_t moved = 0;
    TlsStep step = link.session().read(buf, sizeof buf, moved);
    if (updates < 32) {
      ASSERT_EQ(step, TlsStep::Done) << link.session().failure();
      EXPECT_EQ(std::string(buf, moved), "data");
    } else {
      EXPECT_EQ(step, TlsStep::Failed);
      EXPECT_EQ(link.session().failure(), "record too small");
    }
  }
}

// close_notify each way.
TEST(TlsRecords, CloseNotifyEndsEachSide) {
  TlsLink link;
  ASSERT_TRUE(link.handshake());
  ASSERT_EQ(link.session().sendCloseNotify(), TlsStep::Done);
  link.shuttle();
  char c;
  EXPECT_LE(SSL_read(link.client(), &c, 1), 0);
  EXPECT_EQ(SSL_get_error(link.client(), 0), SSL_ERROR_ZERO_RETURN);

  // Bytes before the client's close_notify are read first, then the end.
  ASSERT_EQ(SSL_write(link.client(), "last", 4), 4);
  SSL_shutdown(link.client());
  link.shuttle();
  char buf[16];
  std::size_t moved = 0;
  ASSERT_EQ(link.session().read(buf, sizeof buf, moved), TlsStep::Done);
  EXPECT_EQ(std::string(buf, moved), "last");
  EXPECT_TRUE(link.session().holdsDecrypted());
  EXPECT_EQ(link.session().read(buf, sizeof buf, moved), TlsStep::Closed);
  EXPECT_EQ(link.session().failure(), "EOF");
}

// What a client may not send after the handshake fails the connection with
// OpenSSL's words for it, and the client is told with an alert.
TEST(TlsRecords, RefuseForgedAndMalformedRecords) {
  struct Case {
    const char* Name;
    std::string (*Bytes)(std::string record);  // from a genuine record of "hello"
    const char* Failure;
    int ClientSees;  // the alert's reason on the client's side; 0: none expected
  } cases[] = {
      {"a byte of the text changed", [](std::string r) { r[7] ^= 1; return r; },
       "decryption failed or bad record mac", SSL_R_SSLV3_ALERT_BAD_RECORD_MAC},
      {"a byte of the tag changed", [](std::string r) { r.back() ^= 0x80; return r; },
       "decryption failed or bad record mac", SSL_R_SSLV3_ALERT_BAD_RECORD_MAC},
      {"the header's length made shorter", [](std::string r) { r[4] -= 1; return r; },
       "decryption failed or bad record mac", SSL_R_SSLV3_ALERT_BAD_RECORD_MAC},
      {"too short for a tag", [](std::string) { return std::string("\x17\x03\x03\x00\x10", 5).append(16, 'x'); },
       "decryption failed or bad record mac", SSL_R_SSLV3_ALERT_BAD_RECORD_MAC},
      {"longer than any record", [](std::string) { return std::string("\x17\x03\x03\x41\x01", 5); },
       "encrypted length too long", SSL_R_TLSV1_ALERT_RECORD_OVERFLOW},
      {"a plaintext alert", [](std::string) { return std::string("\x15\x03\x03\x00\x02\x02\x28", 7); },
       "unexpected record", SSL_R_SSLV3_ALERT_UNEXPECTED_MESSAGE},
      {"a change_cipher_spec", [](std::string) { return std::string("\x14\x03\x03\x00\x01\x01", 6); },
       "unexpected record", SSL_R_SSLV3_ALERT_UNEXPECTED_MESSAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TlsLink link;
    ASSERT_TRUE(link.handshake());
    ASSERT_EQ(SSL_write(link.client(), "hello", 5), 5);
    link.sendWire(c.Bytes(link.takeClientBytes()));
    char buf[64];
    std::size_t moved = 0;
    EXPECT_EQ(link.session().read(buf, sizeof buf, moved), TlsStep::Failed);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(link.session().failure(), c.Failure);
    // Later calls give the same end.
    EXPECT_EQ(link.session().read(buf, sizeof buf, moved), TlsStep::Failed);
    link.shuttle();
    EXPECT_LE(SSL_read(link.client(), buf, sizeof buf), 0);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), c.ClientSees);
    ERR_clear_error();
  }
}

}  // namespace
}  // namespace tarnwell::proxy

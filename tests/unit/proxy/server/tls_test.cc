/*
 * Exercises the server's TLS entry: telling plain HTTP from TLS by the first bytes, formatting a
 * peer address, and serving accepted connections. Both ends of a loopback socket share one
 * io_context; connect() makes the pair and queues the server coroutine, and the client acts
 * through blocking calls or a second coroutine. The queued work advances when runUntil drives that
 * context. The handshake-failure tests wait for served_ before they read the captured log, while
 * the HTTP/2 tests wait on the state of their client.
 */
#include "proxy/server/tls.h"

#include "proxy/server/http2_session.h"

#include "../../support/stderr_capture.h"
#include "../../support/test_cert.h"
#include "h2_test_client.h"
#include "util/text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace tarnwell::proxy {
namespace {

using asio::ip::tcp;
namespace ssl = asio::ssl;
using testing_support::runUntil;
// An expected failure such as end of file comes back as a value to inspect instead of being thrown
// out of the coroutine.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// The rows pin the rule: a run of capitals followed by a space within eight bytes is plain HTTP,
// and capitals alone stay undecided until the eighth byte. So seven bytes of "PROPFIN" ask for
// more, while the eight of "PROPFIND" settle on TLS.
TEST(FirstBytes, TellsPlainHttpFromTls) {
  struct Case {
    std::string_view Bytes;
    FirstBytes Want;
  } cases[] = {
      {"", FirstBytes::NeedMore},
      {"\x16\x03\x01", FirstBytes::Tls},
      {"GET / HTTP/1.1\r\n", FirstBytes::PlainHttp},
      {"GET ", FirstBytes::PlainHttp},
      {"OPTIONS ", FirstBytes::PlainHttp},  // seven letters and the space: all eight bytes
      {"CONNECT host:443", FirstBytes::PlainHttp},
      {"GE", FirstBytes::NeedMore},
      {"PROPFIN", FirstBytes::NeedMore},
      {"PROPFIND", FirstBytes::Tls},  // no space within eight bytes
      {" GET", FirstBytes::Tls},
      {"get / ", FirstBytes::Tls},
      {"\x80\x01", FirstBytes::Tls},  // SSLv2-style hello goes to the handshake, which refuses it
  };
  for (const auto& c : cases) EXPECT_EQ(classifyFirstBytes(c.Bytes), c.Want) << util::quote(c.Bytes);
}

TEST(FormatRemote, BracketsIpv6AndUnmapsIpv4) {
  auto ep = [](const char* a, unsigned short p) { return tcp::endpoint(asio::ip::make_address(a), p); };
  EXPECT_EQ(formatRemote(ep("192.0.2.7", 5678)), "192.0.2.7:5678");
  EXPECT_EQ(formatRemote(ep("::1", 443)), "[::1]:443");
  EXPECT_EQ(formatRemote(ep("::ffff:192.0.2.7", 80)), "192.0.2.7:80");
}

// The TLS listener's connection handling on one end of a loopback pair.
class TlsEdge : public ::testing::Test {
 protected:
  TlsEdge() : server_(makeServerContext(test_support::makeTestCertPair("example.lan")).value()) {}

  // Accepts one connection and serves it; the client end is returned connected.
  tcp::socket connect(Handler handler) {
    // Port 0 lets the system choose a free port. The blocking connect below returns before accept
    // is called because the listening socket's backlog completes it, so one thread can do both
    // ends.
    tcp::acceptor acceptor(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(ctx_);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted(ctx_);
    acceptor.accept(accepted);
    // Taken while the socket is still open, because a test may close it before it builds the log
    // line that names this port.
    clientPort_ = client.local_endpoint().port();
    asio::co_spawn(ctx_, serveTlsConnection(std::move(accepted), server_, std::move(handler)),
                   [this](std::exception_ptr e) {
                     // Set before the rethrow, so the flag is right even when the server coroutine
                     // fails; the exception then comes out of the call that is running ctx_.
                     served_ = true;
                     if (e) std::rethrow_exception(e);
                   });
    return client;
  }

  // Echoes the request's TLS flag and version as response headers, so a client can check what the
  // server handed to the handler.
  static Handler hello() {
    return [](const Request& req, BodySource&, ResponseSink& sink) -> asio::awaitable<void> {
      sink.setHead(200, {{"X-Tls", req.Tls ? "yes" : "no"}, {"X-Version", std::to_string(req.Version)}});
      co_await sink.finish({});
    };
  }

  // A member of the base class, so it outlives the sockets and streams that a derived fixture
  // keeps on it.
  asio::io_context ctx_;
  ssl::context server_;
  unsigned short clientPort_ = 0;
  bool served_ = false;
};

TEST_F(TlsEdge, PlainHttpGetsTheFixed400AndNoLogLine) {
  testing_support::StderrCapture log;
  auto client = connect(hello());
  std::string request = "GET / HTTP/1.1\r\nHost: example.lan\r\nUser-Agent: test\r\n\r\n";
  asio::write(client, asio::buffer(request));
  std::string got;
  bool readToEnd = false;
  asio::co_spawn(ctx_, [&]() -> asio::awaitable<void> {
    // With no completion condition the read goes on until an error, so `got` holds the whole
    // answer. Only eof counts as the proper end; a connection reset would leave readToEnd false.
    auto [ec, n] = co_await asio::async_read(client, asio::dynamic_buffer(got), tuple);
    readToEnd = ec == asio::error::eof;
  }, asio::detached);
  ASSERT_TRUE(runUntil(ctx_, [&] { return served_ && readToEnd; }));
  EXPECT_EQ(got, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  EXPECT_EQ(log.text(), "");
}

TEST_F(TlsEdge, AbortedHandshakeIsLogged) {
  struct Case {
    std::string Sent;
    std::string Reason;
  } cases[] = {
      {"", "EOF"},                  // connected and closed
      {"\x16\x03\x01\x02", "EOF"},  // closed inside the first record
  };
  for (const auto& c : cases) {
    testing_support::StderrCapture log;
    // Both rounds share the fixture. Without this the second runUntil would be satisfied by the
    // first round's connection.
    served_ = false;
    auto client = connect(hello());
    // A TLS record header is five bytes long, so the four sent in the second case leave even the
    // header incomplete.
    if (!c.Sent.empty()) asio::write(client, asio::buffer(c.Sent));
    client.close();
    ASSERT_TRUE(runUntil(ctx_, [&] { return served_; })) << util::quote(c.Sent) << log.text();
    std::string want = "http: TLS handshake error from 127.0.0.1:" + std::to_string(clientPort_) + ": " + c.Reason + "\n";
    std::string text = log.text();
    // The stamp "YYYY/MM/DD HH:MM:SS " takes 10 + 1 + 8 + 1 = 20 characters. The check comes first
    // because substr throws when its start lies past the end.
    ASSERT_GE(text.size(), 20u);
    EXPECT_EQ(text.substr(20), want);  // after the time stamp
  }
}

TEST_F(TlsEdge, ClientRejectingTheCertificateIsLoggedWithTheAlert) {
  testing_support::StderrCapture log;
  auto raw = connect(hello());
  ssl::context verifying(ssl::context::tls_client);
  // No trust store is loaded, so the self-signed certificate fails verification and the client
  // answers with the unknown_ca alert expected in the log.
  verifying.set_verify_mode(ssl::verify_peer);  // trusts nothing
  ssl::stream<tcp::socket> client(std::move(raw), verifying);
  boost::system::error_code clientError;
  asio::co_spawn(ctx_, [&]() -> asio::awaitable<void> {
    auto [ec] = co_await client.async_handshake(ssl::stream_base::client, tuple);
    clientError = ec;
  }, asio::detached);
  ASSERT_TRUE(runUntil(ctx_, [&] { return served_; }));
  EXPECT_TRUE(clientError);
  std::string text = log.text();
  ASSERT_GE(text.size(), 20u);
  EXPECT_EQ(text.substr(20), "http: TLS handshake error from 127.0.0.1:" + std::to_string(clientPort_) +
                                 ": tlsv1 alert unknown ca\n");
}

// A TLS client offering ALPN, driven by the in-memory HTTP/2 client.
class TlsHttp2 : public TlsEdge {
 protected:
  // A new connection with these client settings; the last one is dropped.
  void start(const char* cipherList, bool tls12Only) {
    if (h2_) {  // its loops must end before it goes
      boost::system::error_code ignored;
      stream_->lowest_layer().close(ignored);
      ASSERT_TRUE(runUntil(ctx_, [&] { return h2_->Ended; }));
    }
    // The client works on stream_, and stream_ was made from clientCtx_, so the users go before
    // the context is replaced.
    h2_.reset();
    stream_.reset();
    clientCtx_.emplace(ssl::context::tls_client);
    SSL_CTX* c = clientCtx_->native_handle();
    if (tls12Only) SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
    // This list governs TLS 1.2 and older only; TLS 1.3 suites are set separately. A case that
    // names a cipher therefore also caps the version.
    if (cipherList) SSL_CTX_set_cipher_list(c, cipherList);
    static const unsigned char alpn[] = "\x02h2\x08http/1.1";
    // The list holds length-prefixed names: 2 and "h2", then 8 and "http/1.1", 12 bytes in all.
    // The subtraction leaves out the literal's terminating zero.
    SSL_CTX_set_alpn_protos(c, alpn, sizeof alpn - 1);
    stream_.emplace(connect(hello()), *clientCtx_);
    handshook_ = false;
    asio::co_spawn(ctx_, [this]() -> asio::awaitable<void> {
      auto [ec] = co_await stream_->async_handshake(ssl::stream_base::client, tuple);
      handshakeError_ = ec;
      handshook_ = true;
    }, asio::detached);
    ASSERT_TRUE(runUntil(ctx_, [&] { return handshook_; }));
    ASSERT_FALSE(handshakeError_) << handshakeError_.message();
    h2_.emplace(*stream_);
    h2_->start();
  }

  std::optional<ssl::context> clientCtx_;
  std::optional<ssl::stream<tcp::socket>> stream_;
  std::optional<testing_support::H2Client<ssl::stream<tcp::socket>>> h2_;
  bool handshook_ = false;
  boost::system::error_code handshakeError_;
};

// HTTP/2 over TLS 1.2 needs an AEAD cipher with ephemeral keys (RFC 7540
// 9.2.2); TLS 1.3 has nothing else.
TEST_F(TlsHttp2, CipherDecidesWhetherHttp2IsServed) {
  // Both TLS 1.2 suites are ECDSA ones because the fixture's certificate has a P-256 key. The last
  // has ephemeral keys but no AEAD, so that alone is what gets it refused.
  struct Case {
    const char* Name;
    const char* Ciphers;
    bool Tls12Only;
    bool Served;  // else GOAWAY with INADEQUATE_SECURITY
  } cases[] = {
      {"TLS 1.3", nullptr, false, true},
      {"TLS 1.2, AEAD and ECDHE", "ECDHE-ECDSA-AES128-GCM-SHA256", true, true},
      {"TLS 1.2 without AEAD", "ECDHE-ECDSA-AES128-SHA", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    start(c.Ciphers, c.Tls12Only);
    auto id = h2_->request("GET", "/");
    if (c.Served) {
      ASSERT_TRUE(runUntil(ctx_, [&] { return h2_->Answers[id].Closed; }));
      EXPECT_EQ(h2_->Answers[id].Status, 200);
      EXPECT_EQ(h2_->Answers[id].header("x-tls"), "yes");
      EXPECT_EQ(h2_->Answers[id].header("x-version"), "20");
      EXPECT_FALSE(h2_->GoawayReceived);
    } else {
      // The refusal comes after a successful TLS handshake, as an HTTP/2 GOAWAY. The status of 0
      // below shows that the request got no response.
      ASSERT_TRUE(runUntil(ctx_, [&] { return h2_->GoawayReceived && h2_->Ended; }));
      EXPECT_EQ(h2_->GoawayCode, NGHTTP2_INADEQUATE_SECURITY);
      EXPECT_EQ(h2_->Answers[id].Status, 0);
    }
  }
}

}  // namespace
}  // namespace tarnwell::proxy

// The upstream side of forwarding: name resolution on a small shared lookup
// pool, and one fresh connection (plain or TLS) per forwarded request.
#pragma once

#include "proxy/target.h"
#include "util/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarnwell::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A name lookup that blocks its thread.
using BlockingLookup = util::Result<std::vector<tcp::endpoint>> (*)(const std::string& host, std::uint16_t port);
// The machine's ordinary resolver (getaddrinfo).
util::Result<std::vector<tcp::endpoint>> systemLookup(const std::string& host, std::uint16_t port);

// `lookup` run on the shared lookup pool, so a slow name never holds up an
// I/O thread or another lookup. An IP literal is returned as it is.
// Cancelled through `cancel` when given, else through the awaiting
// coroutine.
asio::awaitable<util::Result<std::vector<tcp::endpoint>>> resolveHost(std::string host, std::uint16_t port,
                                                                      asio::cancellation_slot cancel = {},
                                                                      BlockingLookup lookup = systemLookup);

// The code of the error that connect() returns when the target is this
// service itself.
inline std::error_code loopErrorCode() { return std::make_error_code(std::errc::too_many_symbolic_link_levels); }

// Loads the trusted authorities that DIRECT's TLS targets are checked
// against (OpenSSL's default locations, SSL_CERT_FILE and SSL_CERT_DIR
// honoured), once for the process; later calls only answer. False when those
// locations hold no usable CA certificate, so that every such check fails.
bool loadDirectTrust();

// Whether `ep` is this service: a loopback, unspecified or local address on
// one of the ports the service listens on (80, 443). Local addresses are
// re-read at most once a second.
bool leadsBackToService(const tcp::endpoint& ep);

// One connection to a target, used for one request and then closed.
class UpstreamConn {
 public:
  explicit UpstreamConn(asio::any_io_executor ex) : sock_(std::move(ex)) {}
  UpstreamConn(const UpstreamConn&) = delete;
  UpstreamConn& operator=(const UpstreamConn&) = delete;

  // Looks the host up, tries each address in turn, then the TLS handshake
  // for an https target, checking its certificate as target.Check says. An
  // address that is the service itself fails with loopErrorCode() before
  // anything is sent. `expectBody`: a request body
  // follows the head (TCP_NODELAY then). `early`: the first bytes to send on
  // a plain connection; how many of them already went out is returned.
  asio::awaitable<util::Result<std::size_t>> connect(const Target& target, bool expectBody,
                                                     std::string_view early = {});

  template <class MutableBuffers, class Token>
  auto asyncReadSome(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) tls_->async_read_some(b, std::move(handler));
          else sock_.async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto asyncWriteAll(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_) asio::async_write(*tls_, b, std::move(handler));
          else asio::async_write(sock_, b, std::move(handler));
        },
        token, buffers);
  }

  // Both directions: pending operations end with an error or EOF.
  void shutdown();
  void close();
  // The close once an exchange has completed (the answer relayed whole, not
  // a tunnel): when nothing we sent is still queued or unacknowledged, the
  // connection is reset rather than closed, so that no TIME-WAIT stays on
  // this side. A TLS target gets the reset without a close_notify.
  // `headOnly`: the request had no body, so nothing queued can matter to
  // the target any more and the queue need not be asked.
  void closeAfterExchange(bool headOnly);
  // Ends whatever is pending, a name lookup included, and closes.
  void abort();
  // The plain socket, or null for a TLS target.
  tcp::socket* plainSocket() { return tls_ ? nullptr : &sock_; }

 private:
  boost::system::error_code startConnect(const tcp::endpoint& ep, bool& pending);
  boost::system::error_code connectVerdict();

  tcp::socket sock_;
  asio::cancellation_signal abort_;
  // Made for a TLS target only: a TLS stream is large (its timers and
  // buffers), and this object lives in every exchange's frame.
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
};

}  // namespace tarnwell::proxy

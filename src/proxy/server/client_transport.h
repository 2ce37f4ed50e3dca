// The bytes of one client connection: its socket and, on port 443, the TLS
// session over it. Reading never waits here (ClientInput decides when to
// wait, and is the only reader); writing waits for the socket as it must.
// Both go straight to the system (or OpenSSL) first and wait only when the
// socket cannot take or give more: a small answer costs no trip through the
// event loop.
#pragma once

#include "proxy/server/tls_transport.h"
#include "util/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <span>

namespace tarnwell::proxy {

namespace asio = boost::asio;

// How one read without waiting went.
struct ReadOutcome {
  enum class Kind {
    Bytes,         // `Bytes` bytes arrived
    WaitReadable,  // nothing yet: wait for the socket to turn readable
    WaitWritable,  // TLS needs to send first: wait for the socket to turn writable
    Ended,         // the client closed its side (TLS: close_notify or a cut stream)
    Failed,        // the connection broke; `Why` says how
  };
  Kind What = Kind::Bytes;
  std::size_t Bytes = 0;
  util::Error Why;

  // Nothing to give yet: the socket must turn readable, or writable.
  bool mustWait() const { return What == Kind::WaitReadable || What == Kind::WaitWritable; }
  bool waitsWritable() const { return What == Kind::WaitWritable; }
};

// The most plaintext one TLS record carries (OpenSSL's default fragment):
// sendNow cuts what it is given into records of this size from its start.
constexpr std::size_t kTlsRecord = 16 * 1024;

class ClientTransport {
 public:
  // Makes the socket non-blocking: reads, writes and OpenSSL go straight
  // to it and must never hold up the thread.
  explicit ClientTransport(asio::ip::tcp::socket socket, TlsSession tls = {});
  ClientTransport(const ClientTransport&) = delete;
  ClientTransport& operator=(const ClientTransport&) = delete;
  ClientTransport(ClientTransport&&) = default;

  bool tls() const { return bool(tls_); }
  asio::ip::tcp::socket& socket() { return socket_; }
  TlsSession& session() { return tls_; }
  bool isOpen() const { return socket_.is_open(); }

  // Up to `n` bytes into `p`, without waiting.
  ReadOutcome readSome(char* p, std::size_t n);
  // Bytes taken from the socket that a read would give without waiting
  // (TLS: decrypted or still encrypted in OpenSSL's buffer). A wait for the
  // socket would not see them.
  bool holdsUnread() const { return tls_.holdsDecrypted(); }
  // Between exchanges: gives back what only bytes in flight need (TLS
  // cipher contexts).
  void rest() { tls_.rest(); }
  // Waits until the socket turns writable (`writable`) or readable; the
  // error of a cancelled or failed wait.
  asio::awaitable<boost::system::error_code> waitFor(bool writable);

  // How one attempt to send without waiting went.
  enum class Sent {
    All,           // every byte has gone
    WaitWritable,  // the socket is full: wait for it, then send the rest
    WaitReadable,  // TLS must read first: wait for the socket to turn readable
    Failed,        // the connection broke and is closed; `why` says how
  };
  // Sends what the socket takes now of `bufs`, skipping the first `done`
  // bytes (already sent), and adds what went to `done`.
  Sent sendNow(std::span<const asio::const_buffer> bufs, std::size_t& done, util::Error& why);
  // Sends every byte of `bufs` past the first `done` (already sent by an
  // earlier sendNow), waiting as the socket needs. On failure the
  // connection is closed.
  asio::awaitable<util::Result<void>> writeAll(std::span<const asio::const_buffer> bufs, std::size_t done = 0);
  // A coroutine of its own: the one buffer lives in its frame.
  asio::awaitable<util::Result<void>> writeAll(asio::const_buffer buf);
  // Plain connections: moves up to `n` bytes from the pipe's read end to
  // the socket (splice), waiting until the socket takes some.
  asio::awaitable<util::Result<std::size_t>> spliceFrom(int pipeFd, std::size_t n);

  // The orderly end of our side: TLS sends close_notify, a plain socket
  // shuts down its sending half. Reads go on.
  void endSending();
  // Closes at once (a cut): no close_notify; pending waits end.
  void close();

 private:
  asio::ip::tcp::socket socket_;
  TlsSession tls_;
};

}  // namespace tarnwell::proxy

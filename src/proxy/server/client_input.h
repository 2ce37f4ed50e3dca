// Every read of one client connection goes through here: request heads and
// bodies into the connection's buffer, HTTP/2's reads, the wait of an idle
// connection for its next request, the watch for a client that leaves while
// its answer is on the way (on TLS this reads ahead: only decrypting tells a
// close_notify from a next request), and what is read away before a close.
//
// The socket is registered edge-triggered, so one rule holds for all of
// them: read until the socket has nothing, and only then wait. Each entry
// point below reads first.
#pragma once

#include "proxy/server/client_transport.h"
#include "proxy/server/gone_watch.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwell::proxy {

class ClientInput {
 public:
  // A connection that waits, idle, for its next request: it owns itself
  // through the input's wait and has no coroutine until the request comes.
  class Parked {
   public:
    virtual ~Parked() = default;
    // The client's next bytes (HTTP/1: its next request's first) are in
    // the input's buffer.
    virtual void wake(std::unique_ptr<Parked> self) = 0;
  };

  explicit ClientInput(ClientTransport& transport) : transport_(transport) {}
  ~ClientInput();
  ClientInput(const ClientInput&) = delete;
  ClientInput& operator=(const ClientInput&) = delete;

  ClientTransport& transport() { return transport_; }

  // ---- reading into the connection's buffer (HTTP/1) ----
  // Received and not yet used.
  std::string_view buffered() const {
    auto d = buf_.data();
    return {static_cast<const char*>(d.data()), d.size()};
  }
  void consume(std::size_t n) { buf_.consume(n); }
  // Reads what has arrived, waiting for it when nothing has: Bytes (now in
  // the buffer), Ended or Failed.
  asio::awaitable<ReadOutcome> fill();
  // Empty, the buffer gives back its memory, and the transport what only
  // bytes in flight need.
  void releaseIfEmpty() {
    if (buf_.size() > 0) return;
    buf_.shrink_to_fit();
    transport_.rest();
  }
  // The memory the buffer holds now, and what it would hold after one more
  // read of the largest size: what a head's budget counts before it reads.
  std::size_t bufferBytes() const { return buf_.capacity(); }
  std::size_t bufferBytesAfterRead() const;
  // Everything received and not yet used, taken out (a take-over).
  std::string takeBuffered();

  // ---- reading into a caller's buffer (HTTP/2, a tunnel) ----
  // Bytes, Ended or Failed; waits when nothing has arrived.
  asio::awaitable<ReadOutcome> readSome(char* p, std::size_t n);
  // The same without waiting: what to wait for when nothing has arrived.
  ReadOutcome tryRead(char* p, std::size_t n);
  // Whether a read would give bytes without waiting.
  bool holdsUnread() const { return buf_.size() > 0 || transport_.holdsUnread(); }

  // ---- while a request is answered ----
  // Watches the connection for the client leaving and reports it to
  // `gone`; at most one watch, and only while nothing else reads. Bytes of
  // a next request end the watch (the client is there); on TLS they are
  // read into the buffer.
  void watch(GoneWatch& gone);
  void unwatch() { watching_ = nullptr; }
  // Whether the client is known to have gone, looked at now: the end of the
  // stream or an error on the socket.
  bool goneNow();

  // ---- idle ----
  // Hands the connection to the input's wait: when the next request's bytes
  // arrive it is woken with them in the buffer; when the client leaves, or
  // the event loop ends, it is freed.
  static void park(std::unique_ptr<Parked> owner, ClientInput& input);

  // ---- closing ----
  // After our side has ended its sending: reads away what the client still
  // sends, for a short while and up to a bound, so that closing does not
  // reset the connection under an answer the client has not read yet.
  asio::awaitable<void> drainBeforeClose();

 private:
  struct WaitDone;
  enum class Look { Waiting, Arrived, Left };

  // Reads into the buffer without waiting: what came, or why not.
  ReadOutcome readNow();
  // The capacity the buffer grows to when `more` bytes do not fit.
  std::size_t grownCapacity(std::size_t more) const;
  // One look at the socket for the watch or the parked wait: lookRead reads
  // what has come into the buffer, and arms the wait when nothing has.
  Look lookWatching();
  Look lookRead();
  // A look at the socket that consumes nothing and never waits (on TLS the
  // bytes are still encrypted: only the end of the stream tells).
  Look peek() const;
  void arm(bool writable);
  void waited(const boost::system::error_code& ec);

  ClientTransport& transport_;
  boost::beast::flat_buffer buf_;
  GoneWatch* watching_ = nullptr;     // while a watch is on
  std::unique_ptr<Parked> parked_;    // while parked: the connection itself
  std::shared_ptr<ClientInput*> alive_;  // points here while this lives; made on the first wait
  bool waitPending_ = false;          // a wait of ours is with the event loop
};

}  // namespace tarnwell::proxy

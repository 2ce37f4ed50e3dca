// The seam between the front ends (HTTP/1.x, HTTP/2) and the request
// handler / forwarding. Front ends implement BodySource and ResponseSink;
// forwarding and the handler use them and know nothing of either protocol.
#pragma once

#include "proxy/header_fields.h"
#include "util/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwell::proxy {

namespace asio = boost::asio;

// The head of one client request.
struct Request {
  std::string Method;
  std::string Target;      // origin-form path and query ("/a?b"); "*" for OPTIONS *
  int Version = 11;        // 10, 11 or 20
  HeaderFields Fields;     // without Host (HTTP/1) or pseudo-headers (HTTP/2)
  std::string HostValue;   // absolute-form authority, else Host header, or :authority
  std::string RemoteAddr;  // "1.2.3.4:5678" or "[::1]:5678"
  bool Tls = false;        // arrived on the TLS listener
};

// The client's request body, read in pieces.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Content-Length as declared; nullopt when the length is not known in
  // advance (chunked HTTP/1.1, HTTP/2 without content-length).
  virtual std::optional<std::uint64_t> declaredLength() const = 0;
  // Up to buf.size() bytes; 0 means the body has ended. Answers
  // "Expect: 100-continue" on the first call where the protocol needs it.
  virtual asio::awaitable<util::Result<std::size_t>> read(asio::mutable_buffer buf) = 0;
  // Trailer fields; complete once read() has returned 0.
  virtual const HeaderFields& trailers() const = 0;
};

// The byte stream of a connection taken over for an upgrade tunnel.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  virtual asio::awaitable<util::Result<std::size_t>> readSome(asio::mutable_buffer buf) = 0;
  virtual asio::awaitable<util::Result<void>> writeAll(asio::const_buffer buf) = 0;
  virtual void close() = 0;
};

struct TakenOver {
  std::unique_ptr<ClientStream> Stream;
  std::string Leftover;  // client bytes already read past the request
};

// Body bytes moved from a pipe straight into the client's connection
// (splice), never through this process's memory.
class BodyPipe {
 public:
  virtual ~BodyPipe() = default;
  // Moves up to `n` bytes from the read end `pipeFd` of a pipe to the client,
  // waiting until the connection takes some; the answer's head and any body
  // bytes held with it go first. Returns the count moved. A failure is the
  // client's connection failing.
  virtual asio::awaitable<util::Result<std::size_t>> moveFromPipe(int pipeFd, std::size_t n) = 0;
};

// The answer to the client. The head is held back until the first body
// bytes (so the server can sniff a Content-Type from them), a flush, or
// finish(). The server adds Date when absent, chunked framing for HTTP/1.1
// answers of no declared length, and a sniffed Content-Type for a non-empty
// body that carries neither Content-Type nor Content-Encoding.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;

  // Sets status and header fields; nothing is sent yet. Content-Length among
  // the fields declares the length; without it the length is unknown.
  virtual void setHead(int status, HeaderFields fields) = 0;
  // Body bytes; flush pushes them (and the head) to the client at once.
  virtual asio::awaitable<util::Result<void>> write(asio::const_buffer data, bool flush) = 0;
  // Sends the head (if still held) and anything buffered now.
  virtual asio::awaitable<util::Result<void>> flush() = 0;
  // Ends the answer, with trailer fields (possibly none).
  virtual asio::awaitable<util::Result<void>> finish(HeaderFields trailers) = 0;
  // Cuts the answer: HTTP/1 closes the connection, HTTP/2 resets the stream.
  virtual void cut() = 0;
  // Whether any of the head has gone out.
  virtual bool headSent() const = 0;

  // The client-gone contract, the same for both front ends. Forwarding
  // watches every request, so it is a callback rather than an awaitable to
  // race against (a second coroutine per request costs more than the rest
  // of the relay).
  // - watchGone(cb): cb runs at most once, when the client has gone
  //   (connection closed or reset, stream reset), also when it had gone
  //   before the watch began. It runs from a call posted to the connection's
  //   executor: never from inside watchGone, nor from inside any other call
  //   on this sink or the request's body source. At most one watch at a time;
  //   a new watchGone replaces the old one.
  // - unwatchGone(): once it returns, cb never runs, even if its call was
  //   already posted.
  // - A posted call that runs after the front end or the watch has ended
  //   finds that out and does nothing.
  virtual void watchGone(std::function<void()> onGone) = 0;
  virtual void unwatchGone() = 0;
  // Whether the client is known to have gone, looked at now without waiting
  // (a watch only hears of it on a later turn of the event loop). Forwarding
  // asks before it connects to the target and before it sends.
  virtual bool clientGone() = 0;

  // A way for the rest of a body of declared length to reach the client
  // without passing through this process, or null where there is none (TLS,
  // HTTP/2, no declared length, HEAD, a bodiless status, or a head still
  // waiting for body bytes to guess its Content-Type from).
  virtual BodyPipe* bodyPipe() { return nullptr; }

  // Upgrade: whether this connection can be handed over (HTTP/1 only), and
  // the hand-over itself. After takeOver() the front end does not touch
  // the connection again.
  virtual bool canTakeOver() const = 0;
  virtual util::Result<TakenOver> takeOver() = 0;
};

// What the front ends call for every request (besides those they answer
// themselves). It returns when the answer is complete or cut.
using Handler = std::function<asio::awaitable<void>(const Request&, BodySource&, ResponseSink&)>;

}  // namespace tarnwell::proxy

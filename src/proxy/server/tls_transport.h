// TLS on a client's connection: OpenSSL driven straight on the socket's
// non-blocking descriptor. OpenSSL's record buffers exist only while bytes
// are in flight (SSL_MODE_RELEASE_BUFFERS); nothing here buffers anything,
// so an idle TLS connection holds OpenSSL's session state and no more.
// Calls never wait: one that cannot go on says whether the socket must turn
// readable or writable first, and the caller waits for that.
#pragma once

#include "util/result.h"

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

namespace tarnwell::proxy {

// How a step on the TLS session ended.
enum class TlsStep {
  Done,       // finished (the handshake), or bytes moved
  WantRead,   // the socket must turn readable, then the same call again
  WantWrite,  // the socket must turn writable, then the same call again
  Closed,     // the peer's close_notify, or the end of the stream
  Failed,     // the session is broken; failure() says why
};

// The server context's settings this transport relies on, applied once to
// the context every port-443 connection uses.
void prepareServerContext(SSL_CTX* ctx);

class TlsSession {
 public:
  TlsSession() = default;  // none: a plain connection
  // A server-side session on socket `fd`, before its handshake; empty when
  // OpenSSL has no memory for one.
  static TlsSession accept(SSL_CTX* ctx, int fd);

  explicit operator bool() const { return ssl_ != nullptr; }
  SSL* native() const { return ssl_.get(); }

  TlsStep handshake();
  // Moves up to `n` decrypted bytes into `p`; `moved` says how many (Done).
  TlsStep read(char* p, std::size_t n, std::size_t& moved);
  // Encrypts and sends some of `n` bytes at `p` (whole records); `moved`
  // says how many were taken (Done). After WantWrite the same bytes must
  // be offered again.
  TlsStep write(const char* p, std::size_t n, std::size_t& moved);
  // Sends close_notify; Done once it has gone.
  TlsStep sendCloseNotify();
  // Decrypted bytes already read from the socket and not yet taken.
  bool holdsDecrypted() const { return ssl_ && SSL_pending(ssl_.get()) > 0; }

  // Why the last step failed, as log lines print it: "EOF" for a peer that
  // went away without close_notify, OpenSSL's reason words, or the system's.
  const std::string& failure() const { return failure_; }

 private:
  struct Free {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  TlsStep outcome(int ret);

  std::unique_ptr<SSL, Free> ssl_;
  std::string failure_;
};

}  // namespace tarnwell::proxy

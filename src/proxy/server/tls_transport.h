// TLS on a client's connection. OpenSSL runs the handshake straight on the
// socket's non-blocking descriptor; after a TLS 1.3 handshake the records
// are ours (TlsRecords) and OpenSSL's connection object is freed, so an
// idle connection holds its keys and no more. A TLS 1.2 connection stays
// with OpenSSL, whose record buffers exist only while bytes are in flight
// (SSL_MODE_RELEASE_BUFFERS).
// Calls never wait: one that cannot go on says whether the socket must turn
// readable or writable first, and the caller waits for that.
#pragma once

#include "proxy/server/tls_records.h"
#include "proxy/server/tls_step.h"

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarnwell::proxy {

// The server context's settings this transport relies on, applied once to
// the context every port-443 connection uses.
void prepareServerContext(SSL_CTX* ctx);

class TlsSession {
 public:
  TlsSession();  // none: a plain connection
  // A server-side session on socket `fd`, before its handshake; empty when
  // OpenSSL has no memory for one.
  static TlsSession accept(SSL_CTX* ctx, int fd);

  TlsSession(TlsSession&&) noexcept;
  TlsSession& operator=(TlsSession&&) noexcept;
  ~TlsSession();

  explicit operator bool() const { return ssl_ || records_; }
  // After the handshake: OpenSSL still frames this connection's records.
  bool heldByOpenSsl() const { return ssl_ != nullptr; }
  // After the handshake: the client and we agreed on HTTP/2 (ALPN "h2").
  bool agreedHttp2() const { return http2_; }
  // After the handshake: RFC 7540 9.2's TLS for HTTP/2 (TLS 1.3, or TLS 1.2
  // with an AEAD cipher and an ephemeral key exchange).
  bool fitForHttp2() const { return fitForHttp2_; }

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
  bool holdsDecrypted() const;
  // Between exchanges, with nothing in flight: gives back what only moving
  // bytes need.
  void rest();

  // Why the last step failed, as log lines print it: "EOF" for a peer that
  // went away without close_notify, OpenSSL's reason words, or the system's.
  const std::string& failure() const { return records_ ? records_->failure() : failure_; }

  // What the handshake leaves for records of our own; filled by OpenSSL's
  // callbacks while the handshake runs.
  struct Secrets;

 private:
  struct Free {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  TlsStep outcome(int ret);
  // The handshake is over: records become ours where they can.
  void settle();

  std::unique_ptr<SSL, Free> ssl_;
  std::unique_ptr<TlsRecords> records_;
  std::unique_ptr<Secrets> secrets_;  // while the handshake runs
  bool http2_ = false;
  bool fitForHttp2_ = false;
  std::string failure_;
};

}  // namespace tarnwell::proxy

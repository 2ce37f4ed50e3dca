#include "proxy/server/tls_transport.h"

#include <openssl/err.h>

#include <cerrno>
#include <system_error>

namespace tarnwell::proxy {

void prepareServerContext(SSL_CTX* ctx) {
  // Buffers only while records are in flight: an idle connection then holds
  // no 17 KB read and write buffers. Partial writes let one call send what
  // the socket takes; the rest is offered again from wherever it now sits.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One receive takes every record that has arrived, not one header and one
  // body at a time.
  SSL_CTX_set_read_ahead(ctx, 1);
}

TlsSession TlsSession::accept(SSL_CTX* ctx, int fd) {
  TlsSession s;
  s.ssl_.reset(SSL_new(ctx));
  if (!s.ssl_) return s;
  if (SSL_set_fd(s.ssl_.get(), fd) != 1) {
    s.ssl_.reset();
    ERR_clear_error();
    return s;
  }
  SSL_set_accept_state(s.ssl_.get());
  return s;
}

TlsStep TlsSession::handshake() {
  int ret = SSL_do_handshake(ssl_.get());
  if (ret == 1) return TlsStep::Done;
  return outcome(ret);
}

TlsStep TlsSession::read(char* p, std::size_t n, std::size_t& moved) {
  moved = 0;
  errno = 0;
  if (SSL_read_ex(ssl_.get(), p, n, &moved) == 1) return TlsStep::Done;
  return outcome(0);
}

TlsStep TlsSession::write(const char* p, std::size_t n, std::size_t& moved) {
  moved = 0;
  errno = 0;
  if (SSL_write_ex(ssl_.get(), p, n, &moved) == 1) return TlsStep::Done;
  return outcome(0);
}

TlsStep TlsSession::sendCloseNotify() {
  errno = 0;
  int ret = SSL_shutdown(ssl_.get());
  // 0: ours has gone, the peer's has not come (nobody waits for it here).
  if (ret >= 0) return TlsStep::Done;
  return outcome(ret);
}

// OpenSSL's error queue belongs to the thread, which serves other
// connections next: every failure is taken off it here.
TlsStep TlsSession::outcome(int ret) {
  int sys = errno;
  switch (SSL_get_error(ssl_.get(), ret)) {
    case SSL_ERROR_WANT_READ:
      return TlsStep::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsStep::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      failure_ = "EOF";
      return TlsStep::Closed;
    case SSL_ERROR_SYSCALL: {
      unsigned long code = ERR_peek_error();
      ERR_clear_error();
      if (code == 0 && sys == 0) {
        failure_ = "EOF";
        return TlsStep::Closed;
      }
      if (code == 0) {
        failure_ = std::system_category().message(sys);
        return TlsStep::Failed;
      }
      const char* reason = ERR_reason_error_string(code);
      failure_ = reason ? reason : "unknown error";
      return TlsStep::Failed;
    }
    default: {
      unsigned long code = ERR_peek_error();
      ERR_clear_error();
      // A peer gone without close_notify is the end of its stream.
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        failure_ = "EOF";
        return TlsStep::Closed;
      }
      const char* reason = code ? ERR_reason_error_string(code) : nullptr;
      failure_ = reason ? reason : "unknown error";
      return TlsStep::Failed;
    }
  }
}

}  // namespace tarnwell::proxy

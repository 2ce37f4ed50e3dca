#pragma once

namespace tarnwell::proxy {

// How a step on a client's TLS session ended.
enum class TlsStep {
  Done,       // finished (the handshake), or bytes moved
  WantRead,   // the socket must turn readable, then the same call again
  WantWrite,  // the socket must turn writable, then the same call again
  Closed,     // the peer's close_notify, or the end of the stream
  Failed,     // the session is broken; failure() says why
};

}  // namespace tarnwell::proxy
